# cmake -DIN=<text file> -DOUT=<header> -DNAME=<identifier> -P embed_text.cmake
# Writes the file's text as a C string constant.
file(READ ${IN} text)
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
string(REPLACE "\n" "\\n\"\n\"" text "${text}")
file(WRITE ${OUT} "// Generated from ${IN}.\n#pragma once\ninline constexpr const char ${NAME}[] =\n\"${text}\";\n")
