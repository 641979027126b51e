# dovrane_embed(target dir name [pattern]): every file of dir (or those that
# match the glob pattern) becomes an entry of a generated table
# `dovrane::embedded::<name>()` returning (file name, contents) pairs in
# file-name order. The generated source is rebuilt when a file changes.
function(dovrane_embed target dir name)
  set(pattern "*")
  if(ARGC GREATER 3)
    set(pattern "${ARGV3}")
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${dir}/${pattern})
  list(SORT files)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
