/*
 * Turns the chunking records into ordered JSON and back. Writing uses the to_json overloads, which
 * the JSON library also finds by argument type for the segments nested in a chunk or page. Reading
 * goes through decode_record, driven by a table per record whose rows pair a key with a decoder
 * made from the `member` template.
 */
#include "chunking/chunk.h"

#include <span>

#include "utils/f32_json.h"
#include "utils/json_decode.h"

namespace papyrel::chunking {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// One member of a record: its key and how a JSON value becomes that member. Optional members
// treat null as absent (the member stays empty).
template <class Rec>
struct RecordMember {
  const char* name;
  bool required;
  Status (*decode)(const json&, Rec&);
};

// Fills a fresh record and moves it to `out` at the very end, so after an error `out` still has
// its old value. Objects are read in table order, so the first error follows the table and not the
// text: for a PDFPage, {} fails with "missing field `page_number`" although `text` is missing too.
template <class Rec>
Status decode_record(const json& j, std::span<const RecordMember<Rec>> fields, const char* record_name, Rec& out) {
  Rec rec{};
  if (j.is_object()) {
    for (const auto& field : fields) {
      auto it = j.find(field.name);
      // Null stands for absent in optional members alone. A required member given as null is not
      // reported as missing; it goes to its decoder like any other value.
      if (it == j.end() || (!field.required && it->is_null())) {
        if (field.required) return Errf("missing field `{}`", field.name);
        continue;
      }
      PAPYREL_CHECK(field.decode(*it, rec));
    }
  } else if (j.is_array()) {
    // Position is all that tells members apart here, so an absent optional member still needs its
    // null: a page without segments is [1, "a", null], and [1, "a"] is refused.
    if (j.size() != fields.size())
      return Errf("invalid length {}, expected struct {} with {} elements", j.size(), record_name, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].required && j[i].is_null()) continue;
      PAPYREL_CHECK(fields[i].decode(j[i], rec));
    }
  } else {
    return utils::invalid_type(j, fmt::format("struct {}", record_name));
  }
  out = std::move(rec);
  return {};
}

// Decodes into a member, plain or optional, with the strict primitive decoders.
template <auto Member, class Rec>
Status member(const json& j, Rec& rec) {
  using utils::decode_value;
  using chunking::decode_value;
  // The overload is picked by the member's declared type, so a changed type changes its decoder
  // without an edit to the tables. Both using-declarations are needed to have the primitive and
  // the record decoders in one overload set.
  return decode_value(j, rec.*Member);
}

// Row order and row count are part of the array form of a record: swapping rows changes what a
// position means, and a new row makes arrays of the former length fail.
const RecordMember<TextSegment> kTextSegmentFields[] = {
    {"text", true, &member<&TextSegment::text>},
    {"font_size", false, &member<&TextSegment::font_size>},
    {"font_name", false, &member<&TextSegment::font_name>},
    {"is_bold", false, &member<&TextSegment::is_bold>},
    {"is_italic", false, &member<&TextSegment::is_italic>},
};

const RecordMember<Chunk> kChunkFields[] = {
    {"id", true, &member<&Chunk::id>},
    {"content", true, &member<&Chunk::content>},
    {"page_number", true, &member<&Chunk::page_number>},
    {"chunk_index", true, &member<&Chunk::chunk_index>},
    {"start_index", true, &member<&Chunk::start_index>},
    {"end_index", true, &member<&Chunk::end_index>},
    {"context_before", false, &member<&Chunk::context_before>},
    {"context_after", false, &member<&Chunk::context_after>},
    {"formatted_segments", false, &member<&Chunk::formatted_segments>},
};

const RecordMember<PDFPage> kPageFields[] = {
    {"page_number", true, &member<&PDFPage::page_number>},
    {"text", true, &member<&PDFPage::text>},
    {"formatted_segments", false, &member<&PDFPage::formatted_segments>},
};

// No row is required, so {} decodes to a record with four empty members, while [] is refused for
// its length.
const RecordMember<ChunkingOptions> kOptionsFields[] = {
    {"max_chunk_size", false, &member<&ChunkingOptions::max_chunk_size>},
    {"chunk_overlap", false, &member<&ChunkingOptions::chunk_overlap>},
    {"preserve_paragraphs", false, &member<&ChunkingOptions::preserve_paragraphs>},
    {"preserve_sections", false, &member<&ChunkingOptions::preserve_sections>},
};

}  // namespace

void to_json(ordered_json& j, const TextSegment& s) {
  j = ordered_json::object();
  j["text"] = s.text;
  // Widening the float to double would print 0.1f as 0.10000000149011612, hence the separate
  // conversion.
  j["font_size"] = s.font_size ? utils::f32_json(*s.font_size) : ordered_json(nullptr);
  j["font_name"] = or_null(s.font_name);
  j["is_bold"] = or_null(s.is_bold);
  j["is_italic"] = or_null(s.is_italic);
}

void to_json(ordered_json& j, const Chunk& c) {
  j = ordered_json::object();
  j["id"] = c.id;
  j["content"] = c.content;
  j["page_number"] = c.page_number;
  j["chunk_index"] = c.chunk_index;
  j["start_index"] = c.start_index;
  j["end_index"] = c.end_index;
  if (c.context_before) j["context_before"] = *c.context_before;
  if (c.context_after) j["context_after"] = *c.context_after;
  if (c.formatted_segments) j["formatted_segments"] = *c.formatted_segments;
}

void to_json(ordered_json& j, const PDFPage& p) {
  j = ordered_json::object();
  j["page_number"] = p.page_number;
  j["text"] = p.text;
  if (p.formatted_segments) j["formatted_segments"] = *p.formatted_segments;
}

Status decode_value(const json& j, TextSegment& out) {
  return decode_record<TextSegment>(j, kTextSegmentFields, "TextSegment", out);
}

Status decode_value(const json& j, Chunk& out) { return decode_record<Chunk>(j, kChunkFields, "Chunk", out); }

Status decode_value(const json& j, PDFPage& out) { return decode_record<PDFPage>(j, kPageFields, "PDFPage", out); }

Status decode_value(const json& j, ChunkingOptions& out) {
  return decode_record<ChunkingOptions>(j, kOptionsFields, "ChunkingOptions", out);
}

}  // namespace papyrel::chunking
