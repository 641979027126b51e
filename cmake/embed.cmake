# dovrane_embed(target dir name): every file of dir becomes an entry of a
# generated table `dovrane::embedded::<name>()` returning (file name, contents)
# pairs in file-name order. The generated source is rebuilt when a file changes.
function(dovrane_embed target dir name)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*)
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
