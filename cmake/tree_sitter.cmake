# tree-sitter runtime and grammars, compiled from the tarballs that scripts/bootstrap.sh fetched
# and verified. Built as plain C without our warning or sanitizer flags.
set(ts_dir ${KESTRUM_DEPS_DIR})
if(NOT EXISTS ${ts_dir}/tree-sitter/.verified)
  message(FATAL_ERROR "tree-sitter sources missing in ${ts_dir}; run scripts/bootstrap.sh first")
endif()

add_library(tree_sitter_runtime STATIC ${ts_dir}/tree-sitter/vendor/tree-sitter/lib/src/lib.c)
target_include_directories(tree_sitter_runtime
  PUBLIC ${ts_dir}/tree-sitter/vendor/tree-sitter/lib/include
  PRIVATE ${ts_dir}/tree-sitter/vendor/tree-sitter/lib/src)
set_target_properties(tree_sitter_runtime PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_compile_options(tree_sitter_runtime PRIVATE -O2 -w)
target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

foreach(lang c cpp go python)
  set(src ${ts_dir}/tree-sitter-${lang}/src/parser.c)
  if(EXISTS ${ts_dir}/tree-sitter-${lang}/src/scanner.c)
    list(APPEND src ${ts_dir}/tree-sitter-${lang}/src/scanner.c)
  endif()
  add_library(tree_sitter_${lang} STATIC ${src})
  target_include_directories(tree_sitter_${lang} PRIVATE ${ts_dir}/tree-sitter-${lang}/src)
  set_target_properties(tree_sitter_${lang} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
  target_compile_options(tree_sitter_${lang} PRIVATE -O2 -w)
  target_link_libraries(tree_sitter_${lang} PUBLIC tree_sitter_runtime)
endforeach()
