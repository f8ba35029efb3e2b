# Writes OUT, the definitions of version::Release and version::Commit, from
# VERSION and the git checkout at SOURCE_DIR. Run at configure time and at
# every build; OUT is rewritten only when its text changes, so an unchanged
# commit rebuilds nothing.
set(commit "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  # Only the checkout the sources belong to counts: an unpacked source
  # tarball inside some other repository has no commit of its own.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    file(REAL_PATH "${SOURCE_DIR}" source)
    file(REAL_PATH "${top}" top)
    if(source STREQUAL top)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
        OUTPUT_VARIABLE commit RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(failed)
        set(commit "")
      endif()
      # A tag name may hold characters a C++ string would need escaped.
      string(REGEX REPLACE "[^A-Za-z0-9._+-]" "" commit "${commit}")
    endif()
  endif()
endif()

set(text "// Generated at build time by describe.cmake.
#include \"internal/version/version.h\"

namespace version {
std::string_view Release() { return \"${VERSION}\"; }
std::string_view Commit() { return \"${commit}\"; }
}  // namespace version
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
