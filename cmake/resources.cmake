# Files that cannot be committed are placed into the build tree's resources/ beside the binary:
# the tokenizer from the shared test data and the OCR models unpacked by install-deps.sh.
set(PAPYREL_BUILD_RESOURCES "${CMAKE_BINARY_DIR}/bin/resources")
file(MAKE_DIRECTORY "${PAPYREL_BUILD_RESOURCES}")
set(_tokenizer "${PAPYREL_TESTDATA_DIR}/models/all-MiniLM-L6-v2/tokenizer.json")
if(EXISTS "${_tokenizer}")
  configure_file("${_tokenizer}" "${PAPYREL_BUILD_RESOURCES}/tokenizer.json" COPYONLY)
endif()
set(_ocr "${CMAKE_SOURCE_DIR}/third_party/ocr-models")
if(EXISTS "${_ocr}/ppocr_keys_v1.txt")
  file(MAKE_DIRECTORY "${PAPYREL_BUILD_RESOURCES}/ocr")
  foreach(f ch_PP-OCRv4_rec_infer.onnx ch_PP-OCRv4_det_infer.onnx ppocr_keys_v1.txt)
    if(EXISTS "${_ocr}/${f}")
      configure_file("${_ocr}/${f}" "${PAPYREL_BUILD_RESOURCES}/ocr/${f}" COPYONLY)
    endif()
  endforeach()
  # No English recogniser is obtainable; the Chinese one reads English (its dictionary holds every
  # ASCII letter, digit and sign), so it also serves under the English names, with its own
  # dictionary. The program notices the identical files and runs the model once per line.
  if(EXISTS "${_ocr}/ch_PP-OCRv4_rec_infer.onnx")
    configure_file("${_ocr}/ch_PP-OCRv4_rec_infer.onnx" "${PAPYREL_BUILD_RESOURCES}/ocr/en_PP-OCRv4_rec_infer.onnx" COPYONLY)
    configure_file("${_ocr}/ppocr_keys_v1.txt" "${PAPYREL_BUILD_RESOURCES}/ocr/en_dict.txt" COPYONLY)
  endif()
endif()

# The first-run templates, all written for this project: sample papers turned into PDFs by our own
# generator through MuPDF, the figure it draws (shared by a paper and the demo document), the demo
# document and the recommended-search cache of the template libraries. Laid out as the cold start
# reads them: templates/template-*/ (libraries), documents/, writing_search_cache/recommended/.
set(_templates_src "${CMAKE_SOURCE_DIR}/resources/templates")
set(_templates_out "${PAPYREL_BUILD_RESOURCES}/templates")
add_executable(papyrel_make_templates "${_templates_src}/make_templates.cpp")
target_include_directories(papyrel_make_templates PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(papyrel_make_templates PRIVATE papyrel_utils papyrel_mupdf)
papyrel_warnings(papyrel_make_templates)

set(_figure "${_templates_out}/documents/assets/mixed-score.png")
add_custom_command(OUTPUT "${_figure}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_templates_out}/documents/assets"
  COMMAND papyrel_make_templates figure "${_figure}"
  DEPENDS papyrel_make_templates
  COMMENT "Drawing the template figure")
set(_template_outputs "${_figure}")
# library/paper pairs: each paper source becomes <library>/<paper>.pdf
foreach(pair template-getting-started/papyrel-guide template-getting-started/writing-with-sources
             template-methods/hybrid-retrieval-note)
  string(REPLACE "/" ";" _parts "${pair}")
  list(GET _parts 0 _library)
  list(GET _parts 1 _paper)
  set(_pdf "${_templates_out}/${_library}/${_paper}.pdf")
  add_custom_command(OUTPUT "${_pdf}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_templates_out}/${_library}"
    COMMAND papyrel_make_templates paper "${_templates_src}/papers/${_paper}.txt" "${_pdf}" "${_figure}"
    DEPENDS papyrel_make_templates "${_templates_src}/papers/${_paper}.txt" "${_figure}"
    COMMENT "Writing the template paper ${_library}/${_paper}.pdf")
  list(APPEND _template_outputs "${_pdf}")
endforeach()
foreach(file documents/Demo.txt
             writing_search_cache/recommended/template-getting-started_template-methods.json)
  add_custom_command(OUTPUT "${_templates_out}/${file}"
    COMMAND ${CMAKE_COMMAND} -E copy "${_templates_src}/${file}" "${_templates_out}/${file}"
    DEPENDS "${_templates_src}/${file}")
  list(APPEND _template_outputs "${_templates_out}/${file}")
endforeach()
add_custom_target(papyrel_templates ALL DEPENDS ${_template_outputs})
add_dependencies(papyrel papyrel_templates)

# Tests and benchmarks start the program on the build's resources without the templates, so that
# no first-run cold start adds libraries or a demo document to the app-data folders they inspect.
# Two levels below the build folder, so no candidate of the templates search reaches a templates
# folder from it, and not named "resources", which the model searches look for below the working
# folder of the tests. The entries are links to the build's resources.
set(PAPYREL_TEST_RESOURCES "${CMAKE_BINARY_DIR}/tests/resources-without-templates")
file(MAKE_DIRECTORY "${PAPYREL_TEST_RESOURCES}")
foreach(entry tokenizer.json ocr)
  if(EXISTS "${PAPYREL_BUILD_RESOURCES}/${entry}" AND NOT EXISTS "${PAPYREL_TEST_RESOURCES}/${entry}")
    file(CREATE_LINK "${PAPYREL_BUILD_RESOURCES}/${entry}" "${PAPYREL_TEST_RESOURCES}/${entry}" SYMBOLIC)
  endif()
endforeach()
