# Writes OUTPUT, a C++ source holding the PEM bundle INPUT as one text constant.
# Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_roots.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first LESS 0)
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
string(FIND "${pem}" ")qm_roots\"" clash)
if(NOT clash LESS 0)
  message(FATAL_ERROR "${INPUT} holds the literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "extern const char QM_TRUSTED_ROOTS_PEM[];\n"
  "const char QM_TRUSTED_ROOTS_PEM[] = R\"qm_roots(${pem})qm_roots\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
