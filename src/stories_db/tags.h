// Document tags (`story_tags`): up to 20 short tags per document, replaced as a whole list.
// A stored tag is trimmed, not empty, at most 32 characters, free of control characters, and no
// two tags of a document share a Unicode lowercase form (the first in the request wins, in its
// own letter case).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/result.h"

namespace papyrel::stories_db {

// Replaces the document's tags; returns them as stored, in request order. Errors: "Invalid tag
// (max 32 characters)", "Maximum 20 tags per document" (both before the store is opened),
// "Document not found". A failed call leaves the old tags.
Result<std::vector<std::string>> set_story_tags(const std::string& document_id, const std::vector<std::string>& tags);

// Every document that has tags, mapped to its tags ordered under NOCASE.
Result<std::map<std::string, std::vector<std::string>>> list_document_tags();

}  // namespace papyrel::stories_db
