/*
 * Turns OpenAlex reply bodies into the shared records and writes JSON numbers as text. A body
 * enters through one of three public functions, which hand a top-level reader to
 * `read_json_document`; that reader passes one cursor down through nested readers, each filling
 * the part of the record it is given. The searches and the enrichment have separate readers for
 * works, ids and primary locations, while sources, authorships and biblios go through common code.
 * Where a reader lists several members, the callback's number is the member's position in its
 * `JsonFields` list, so list and branches must change together.
 */
#include "scholarly/openalex_records.h"

#include <charconv>
#include <cmath>

#include "utils/text.h"

namespace papyrel::scholarly {

using utils::JsonCursor;
using utils::JsonFields;

namespace {

// Record shapes both readers share, each under the record name its reader reports.
Status read_display_name_record(JsonCursor& c, std::string_view record, std::optional<std::string>& display_name) {
  static const JsonFields fields{"display_name"};
  return c.read_record(record, fields, [&](int) { return c.read_optional(display_name); });
}

// The author is a nested optional record: an authorship can be present without an author, and an
// author without a name, so users must test both levels.
Status read_authorship_record(JsonCursor& c, std::string_view record, std::string_view author_record,
                              OpenAlexAuthorship& out) {
  static const JsonFields fields{"author"};
  return c.read_record(record, fields, [&](int) {
    return utils::read_optional_record(c, out.author, [&](JsonCursor& cursor, OpenAlexAuthor& author) {
      return read_display_name_record(cursor, author_record, author.display_name);
    });
  });
}

Status read_biblio_record(JsonCursor& c, std::string_view record, OpenAlexBiblio& out) {
  static const JsonFields fields{"volume", "first_page", "last_page"};
  // Volume and pages may arrive as text or as numbers; 12 and "12" both end as the text "12".
  return c.read_record(record, fields, [&](int field) -> Status {
    switch (field) {
      case 0: return deserialize_text_or_number(c, out.volume);
      case 1: return deserialize_text_or_number(c, out.first_page);
      default: return deserialize_text_or_number(c, out.last_page);
    }
  });
}

Status read_source(JsonCursor& c, OpenAlexSource& out) {
  return read_display_name_record(c, "struct OpenAlexSource", out.display_name);
}

// Serves `primary_location`, `best_oa_location` and the entries of `locations`. `raw_source_name`
// is not listed, so it stays absent for the searches.
Status read_location(JsonCursor& c, OpenAlexLocation& out) {
  static const JsonFields fields{"pdf_url", "landing_page_url", "source"};
  return c.read_record("struct OpenAlexLocation", fields, [&](int field) -> Status {
    switch (field) {
      case 0: return c.read_optional(out.pdf_url);
      case 1: return c.read_optional(out.landing_page_url);
      default: return utils::read_optional_record(c, out.source, read_source);
    }
  });
}

Status read_open_access(JsonCursor& c, OpenAlexOpenAccess& out) {
  static const JsonFields fields{"oa_url"};
  return c.read_record("struct OpenAlexOpenAccess", fields, [&](int) { return c.read_optional(out.oa_url); });
}

Status read_ids(JsonCursor& c, OpenAlexIds& out) {
  static const JsonFields fields{"openalex", "doi", "pmid", "pmcid"};
  return c.read_record("struct OpenAlexIds", fields, [&](int field) -> Status {
    switch (field) {
      case 0: return c.read_optional(out.openalex);
      case 1: return c.read_optional(out.doi);
      case 2: return c.read_optional(out.pmid);
      default: return c.read_optional(out.pmcid);
    }
  });
}

Status read_biblio(JsonCursor& c, OpenAlexBiblio& out) {
  return read_biblio_record(c, "struct OpenAlexBiblioRaw", out);
}

Status read_authorship(JsonCursor& c, OpenAlexAuthorship& out) {
  return read_authorship_record(c, "struct OpenAlexAuthorshipRaw", "struct OpenAlexAuthorRaw", out);
}

// The member names are the words of the abstract themselves, so there is no field list. The map
// orders words by their bytes, not by their place in the text; rebuilding the abstract needs the
// positions.
Status read_inverted_index(JsonCursor& c, InvertedIndex& out) {
  return c.read_object("a map", [&](std::string word) -> Status {
    std::vector<std::uint64_t> positions;
    PAPYREL_CHECK(c.read(positions));
    out.insert_or_assign(std::move(word), std::move(positions));
    return Ok();
  });
}

Status read_work(JsonCursor& c, OpenAlexWork& out) {
  static const JsonFields fields{"id",
                                 "doi",
                                 "title",
                                 "display_name",
                                 "cited_by_count",
                                 "publication_year",
                                 "abstract_inverted_index",
                                 "primary_location",
                                 "best_oa_location",
                                 "open_access",
                                 "locations",
                                 "ids",
                                 "authorships",
                                 "biblio"};
  return c.read_record("struct OpenAlexWorkRaw", fields, [&](int field) -> Status {
    // Case 6 is `abstract_inverted_index` and the default is 13, `biblio`. A name inserted in the
    // middle shifts every later case, and several cases share a type, so the compiler would not
    // notice a swap.
    switch (field) {
      case 0: return c.read_optional(out.id);
      case 1: return c.read_optional(out.doi);
      case 2: return c.read_optional(out.title);
      case 3: return c.read_optional(out.display_name);
      case 4: return c.read_optional(out.cited_by_count);
      case 5: return c.read_optional(out.publication_year);
      case 6: return utils::read_optional_record(c, out.abstract_inverted_index, read_inverted_index);
      case 7: return utils::read_optional_record(c, out.primary_location, read_location);
      case 8: return utils::read_optional_record(c, out.best_oa_location, read_location);
      case 9: return utils::read_optional_record(c, out.open_access, read_open_access);
      case 10: return utils::read_optional_list(c, out.locations, read_location);
      case 11: return utils::read_optional_record(c, out.ids, read_ids);
      case 12: return utils::read_optional_list(c, out.authorships, read_authorship);
      default: return utils::read_optional_record(c, out.biblio, read_biblio);
    }
  });
}

Status read_works_response(JsonCursor& c, OpenAlexWorksResponse& out) {
  static const JsonFields fields{"results"};
  return c.read_record("struct OpenAlexWorksResponse", fields,
                       [&](int) { return utils::read_optional_list(c, out.results, read_work); });
}

// The enrichment's reader: the members it maps onto an info.json entry, under its own record names.
namespace enrichment_reader {

// `read_source` has no version of its own in this namespace, so the one above is used and a fault
// in a source is reported as `struct OpenAlexSource` by both readers.
Status read_primary_location(JsonCursor& c, OpenAlexLocation& out) {
  static const JsonFields fields{"source", "raw_source_name"};
  return c.read_record("struct OpenAlexPrimaryLocation", fields, [&](int field) -> Status {
    if (field == 0) return utils::read_optional_record(c, out.source, read_source);
    return c.read_optional(out.raw_source_name);
  });
}

Status read_authorship(JsonCursor& c, OpenAlexAuthorship& out) {
  return read_authorship_record(c, "struct OpenAlexAuthorship", "struct OpenAlexAuthor", out);
}

Status read_biblio(JsonCursor& c, OpenAlexBiblio& out) {
  return read_biblio_record(c, "struct OpenAlexBiblio", out);
}

Status read_ids(JsonCursor& c, OpenAlexIds& out) {
  static const JsonFields fields{"pmid", "pmcid"};
  return c.read_record("struct OpenAlexWorkIds", fields, [&](int field) -> Status {
    return c.read_optional(field == 0 ? out.pmid : out.pmcid);
  });
}

Status read_work(JsonCursor& c, OpenAlexWork& out) {
  // The order differs from the searches' list: `title` is 0 here and 2 there, so case numbers
  // cannot be copied from one reader to the other.
  static const JsonFields fields{"title",    "doi",    "cited_by_count", "publication_date", "primary_location",
                                 "publication_year", "biblio", "authorships", "ids"};
  return c.read_record("struct OpenAlexWork", fields, [&](int field) -> Status {
    switch (field) {
      case 0: return c.read_optional(out.title);
      case 1: return c.read_optional(out.doi);
      case 2: return c.read_optional(out.cited_by_count);
      case 3: return c.read_optional(out.publication_date);
      case 4: return utils::read_optional_record(c, out.primary_location, read_primary_location);
      case 5: return c.read_optional(out.publication_year);
      case 6: return utils::read_optional_record(c, out.biblio, read_biblio);
      case 7: return utils::read_optional_list(c, out.authorships, read_authorship);
      default: return utils::read_optional_record(c, out.ids, read_ids);
    }
  });
}

// Inside this namespace `read_work` means the enrichment's version, which hides the outer one.
// Both fill the same record type, so a mix-up would compile and leave `publication_date` absent.
Status read_works_response(JsonCursor& c, OpenAlexWorksResponse& out) {
  static const JsonFields fields{"results"};
  return c.read_record("struct OpenAlexWorksResponse", fields,
                       [&](int) { return utils::read_optional_list(c, out.results, read_work); });
}

}  // namespace enrichment_reader

}  // namespace

Result<OpenAlexWorksResponse> read_openalex_works_response(std::string_view body) {
  return utils::read_json_document<OpenAlexWorksResponse>(body, read_works_response);
}

// Uses the same `read_work` as the entries of a works list, so a work fetched alone has the same
// members filled as one found by a search.
Result<OpenAlexWork> read_openalex_work(std::string_view body) {
  return utils::read_json_document<OpenAlexWork>(body, read_work);
}

Result<OpenAlexWorksResponse> read_enrichment_works_response(std::string_view body) {
  return utils::read_json_document<OpenAlexWorksResponse>(body, enrichment_reader::read_works_response);
}

std::string json_number_text(const nlohmann::json& number) {
  // Unsigned is tested first because `is_number_integer` is also true for unsigned values;
  // 18446744073709551615 read as `int64_t` would come out negative.
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  const double value = number.get<double>();
  if (!std::isfinite(value)) return "null";
  // The shortest round-trip digits and the decimal exponent of the first one.
  char buf[64];
  // The sign is taken off here and put back from `signbit` below, so the text starts with a digit.
  // 1234.5 gives "1.2345e+03", which becomes digits "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // `from_chars` accepts a minus but no plus; with the plus left in, the parse would fail and
  // `exponent` would stay 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Zero comes out as "0.0", and negative zero as "-0.0" because its sign bit is set.
  if (value == 0) {
    digits = "0";
    exponent = 0;
  }

  std::string out = std::signbit(value) ? "-" : "";
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      // The count of digits before the point. For 1500.0 the digits are "15" and the exponent 3,
      // so `int_len` is 4: two zeros fill up and the result is "1500.0".
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        // With 1234.5, `int_len` is 4 and splits "12345" into "1234" and "5".
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // An exponent of -4 needs three zeros after the point: 0.00025 has digits "25" and becomes
      // "0." + "000" + "25".
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  // One digit stands before the point, and the point is left out when no digit follows: "1" with
  // exponent 16 gives "1e+16", "25" with -7 gives "2.5e-7".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
  return out;
}

Status deserialize_text_or_number(JsonCursor& c, std::optional<std::string>& out) {
  // The value is parsed whole whatever its kind, so an array or object is consumed and the cursor
  // stands behind it; only a fault in the JSON itself fails.
  PAPYREL_TRY(nlohmann::json value, c.read_value());
  // Clearing first makes absence the default: kinds matched by neither branch below, and blank
  // text, leave `out` empty.
  out.reset();
  if (value.is_string()) {
    std::string text = utils::trim(value.get_ref<const std::string&>());
    if (!text.empty()) out = std::move(text);
  } else if (value.is_number()) {
    out = json_number_text(value);
  }
  return Ok();
}

}  // namespace papyrel::scholarly
