# Warning flags shared by every target of the project.
add_library(quimbrel_warnings INTERFACE)
target_compile_options(quimbrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${QUIMBREL_WERROR}>:-Werror>)
