#pragma once

#include <string>

#include "model/request.h"
#include "model/resource_action.h"

namespace halvern::script {

// The name of a cached script: the base name, then "." and the extension when there is one.
std::string CacheFileName(const std::string& baseName, const model::ResourceAction& action);

// False for a name that is empty, "." or "..", or holds a path separator, "..", a colon, a quote
// or a control character: names made of request fields must not leave the cache directory, name
// another stream of a file (Windows reads "name:stream" so) or break the command line they are put
// into.
bool IsSafeFileName(const std::string& name);

// Cache file names are made of request fields, so a name that could leave the cache directory or
// break the command line is refused: empty, ".", "..", or holding a path separator, "..", a colon,
// a quote or a control character. Throws model::BrokerError (FAIL, ACTION_SCRIPT_RETRIEVAL).
void CheckCacheFileName(const std::string& name, const model::Request& request);

// The cache directory joined with the file name, made absolute against the working directory.
std::string CachePath(const std::string& cacheDir, const std::string& name);

// True when the path can be looked up and exists; any failure of the lookup counts as missing.
bool IsCached(const std::string& path);

}  // namespace halvern::script
