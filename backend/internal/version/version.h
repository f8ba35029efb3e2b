#pragma once

// The version of this build: the project's release number and, for a build
// from a git checkout, the commit it was built from, as git describe names
// it ("-dirty" when the checkout had uncommitted changes). A build from a
// source tree without git history has the release number alone.

#include <string>
#include <string_view>

namespace version {

// The project's release number, "1.0.0".
std::string_view Release();
// git describe's name of the commit built ("v1.0.0-3-g1a2b3c4-dirty",
// "1a2b3c4"), or "" when the sources were not a git checkout.
std::string_view Commit();
// "1.0.0 (1a2b3c4-dirty)", or "1.0.0" when the commit is unknown: what
// -version prints after the command's name and the logs carry.
std::string Text();

}  // namespace version
