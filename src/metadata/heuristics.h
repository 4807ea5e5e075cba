// The line tests and candidate builders of a paper's front matter, by concern:
// - front_matter_lines.h: banners, labels, links, dates, affiliations and author lists;
// - title_shape.h: prose, statements, headings and other shapes of a line beside a title;
// - never_title.h: the lines every road that picks a title passes over;
// - candidate_builders.h: titles and abstracts recovered from special layouts.
#pragma once

#include "metadata/candidate_builders.h"
#include "metadata/front_matter_lines.h"
#include "metadata/never_title.h"
#include "metadata/title_shape.h"
