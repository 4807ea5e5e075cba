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
