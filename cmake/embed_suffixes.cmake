# Writes OUTPUT, a C++ source holding the rules of the Public Suffix List
# INPUT (comments and blank lines dropped) as one text constant, one rule a
# line. Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_suffixes.cmake
file(STRINGS "${INPUT}" lines ENCODING UTF-8)
set(rules "")
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^//")
    continue()
  endif()
  string(REGEX REPLACE "[ \t].*$" "" line "${line}")
  string(APPEND rules "${line}\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count LESS 1000)
  message(FATAL_ERROR "${INPUT} holds ${count} rules: not a Public Suffix List")
endif()
string(FIND "${rules}" ")qm_psl\"" clash)
if(NOT clash LESS 0)
  message(FATAL_ERROR "${INPUT} holds the literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "extern const char QM_PUBLIC_SUFFIX_RULES[];\n"
  "const char QM_PUBLIC_SUFFIX_RULES[] = R\"qm_psl(${rules})qm_psl\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
