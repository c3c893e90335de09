#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/catalogue.h"
#include "util/error.h"

namespace halvern::model {

// Decodes the top-level "resource_types" key of a configuration document into the catalogue of
// the version: version 1 below 2, otherwise version 2. A missing or empty key gives a catalogue
// without resource types (the defaults apply). Fails on YAML syntax errors and on a section of
// the wrong shape (a list where a map belongs, a map where a text belongs).
util::Result<std::shared_ptr<const ResourceActionRetriever>> DecodeCatalogue(std::string_view yaml,
                                                                             std::int64_t configVersion);

// Loads the catalogue from the configuration file. An unreadable file gives the empty catalogue of
// the version (the defaults apply); a section that does not decode is an error that names the
// file and the wrong entry: falling back to the defaults would let requests run that the
// section was meant to refuse.
util::Result<std::shared_ptr<const ResourceActionRetriever>> LoadCatalogue(const std::string& path,
                                                                           std::int64_t configVersion);

}  // namespace halvern::model
