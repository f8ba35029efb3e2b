# The man pages and bash completions, made at build time by each command's
# docs generator from the command's own option tables:
# share/man/man1/COMMAND.1 and share/bash-completion/completions/COMMAND
# under the build directory, where tools/package.sh takes them from. The
# target "docs" makes them all.
add_custom_target(docs ALL)

function(seed_generate_docs command generator)
  set(man_dir ${CMAKE_BINARY_DIR}/share/man/man1)
  set(completion_dir ${CMAKE_BINARY_DIR}/share/bash-completion/completions)
  add_custom_command(OUTPUT ${man_dir}/${command}.1 ${completion_dir}/${command}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir} ${completion_dir}
    COMMAND ${generator} man ${man_dir}/${command}.1
    COMMAND ${generator} bash ${completion_dir}/${command}
    DEPENDS ${generator}
    COMMENT "Generating the man page and completion of ${command}"
    VERBATIM)
  add_custom_target(${generator}_run DEPENDS ${man_dir}/${command}.1 ${completion_dir}/${command})
  add_dependencies(docs ${generator}_run)
endfunction()
