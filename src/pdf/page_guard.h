// Checks made on a page before the engine runs its content, so that a page whose work is plainly
// out of bounds is refused at once instead of running until its time limit or its memory limit
// stops it:
// - form drawings: a form that draws another form twice, forty levels deep, asks for 2^40 drawings
//   from a few kilobytes; the check counts every drawing as often as it happens (each distinct
//   form's content is read once) and stops counting past the limit;
// - images: the memory that decoding the page's largest image needs, from its header (JPEG 2000
//   and JPEG codestreams, JBIG2 page information, the dictionary's size for the rest) before any
//   decoder runs; decoders below the engine (JPEG 2000, JPEG) allocate where the job's budget does
//   not count, so their need is taken with their working copies.
// Both read only dictionaries, stream headers and content streams, and stop once the job running
// on this thread is aborted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "utils/result.h"

namespace papyrel::pdf {

// Form drawings one page may make (its content and its annotations' appearances): about a second
// of the engine's work. The sample papers make at most a few hundred.
inline constexpr std::uint64_t kMaxPageFormDraws = 1000000;

// The page's form drawings, counted up to just past `limit`. The engine's error when the content
// cannot be read or the job is aborted.
Result<std::uint64_t> count_page_form_draws(fz_context* ctx, pdf_document* doc, pdf_obj* page,
                                            std::uint64_t limit = kMaxPageFormDraws);

// The bytes that decoding the page's most demanding image would take (the images of its resources
// and of the forms they hold; 0 when it has none). The engine's error when the page's objects
// cannot be read or the job is aborted.
Result<std::uint64_t> largest_image_decode_bytes(fz_context* ctx, pdf_document* doc, pdf_obj* page);
// The same for the images the engine decodes whole as soon as the page draws them, also when only
// its text is read (JPEG 2000: the decoder allocates where no budget of ours counts); reading the
// page's text must not cost that.
Result<std::uint64_t> largest_image_decoded_when_met(fz_context* ctx, pdf_document* doc, pdf_obj* page);

// What decoding an image takes, from its codestream header; nothing when the header cannot be read.
std::optional<std::uint64_t> jpx_decode_bytes(const unsigned char* data, std::size_t size);
std::optional<std::uint64_t> jpeg_decode_bytes(const unsigned char* data, std::size_t size);
std::optional<std::uint64_t> jbig2_decode_bytes(const unsigned char* data, std::size_t size);

// Whether the page may be run: its form drawings within the limit and, when `decodes_images`
// (rendering), its most demanding image within the budget of the context's job. The engine's error
// when the page cannot be read. Notes nothing in the budget: the caller decides what a page past
// the limits means for its job (its error is page_memory_error).
enum class PageWork { within_limits, past_limits };
Result<PageWork> check_page_work(fz_context* ctx, pdf_document* doc, pdf_obj* page, bool decodes_images);

}  // namespace papyrel::pdf
