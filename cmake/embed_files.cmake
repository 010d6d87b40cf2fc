# Writes a C++ source that holds files as std::string_view constants, one per
# file, named after the file with every character that is no letter or digit
# turned into '_' (index.html: index_html), in namespace NAMESPACE.
# cmake -DOUTPUT=file.cpp -DNAMESPACE=ns -DHEADER=include/path.hpp -DFILES="a|b" -P embed_files.cmake
# Every byte is written as an escape of its own, so the text needs no care
# for quotes, backslashes, trigraphs or bytes past ASCII.
set(out "// Written by cmake/embed_files.cmake at build time; edit the files it names instead.\n")
string(APPEND out "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 32 bytes a line, each as \xNN: one literal per line, joined by the compiler.
  # (CMake's expressions know no {n}: the 32 are spelled out.)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND out "\n// ${name}\nextern const std::string_view ${id}{\n    \"${escaped}\",\n    ${size}};\n")
endforeach()
string(APPEND out "\n}  // namespace ${NAMESPACE}\n")
# Written only when it changed, so that an unchanged page rebuilds nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${out}" @ONLY)
