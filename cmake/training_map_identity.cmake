# Writes the training map's identity for the tutorial host: its file name and
# the SHA-256 the host demands. Without a configured digest, the digest of the
# training course our map generator built is used.
#   cmake -DMAP=<generated map> -DNAME=<file name> -DDIGEST=<hex or empty> -DGENERATED=<ON|OFF> -DOUT=<file.cpp> -P this
file(SHA256 "${MAP}" computed)
if(DIGEST STREQUAL "")
  set(DIGEST "${computed}")
endif()
string(TOLOWER "${DIGEST}" DIGEST)
if(NOT DIGEST MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TRAINING_MAP_SHA256 must be 64 hexadecimal digits")
endif()
string(LENGTH "${DIGEST}" digest_length)
if(NOT digest_length EQUAL 64)
  message(FATAL_ERROR "TRAINING_MAP_SHA256 must be 64 hexadecimal digits")
endif()
if(NOT NAME MATCHES "^[A-Za-z0-9_.-]+$" OR NAME MATCHES "^\\.")
  message(FATAL_ERROR "TRAINING_MAP_NAME must be a plain file name")
endif()
if(DIGEST STREQUAL computed)
  set(generated true)
else()
  set(generated false)
endif()
file(WRITE "${OUT}.tmp"
"// Written by the build (cmake/training_map_identity.cmake); do not edit.
#include \"creator/tutorial_launcher.h\"

namespace tf {
const std::string_view TRAINING_MAP_NAME = \"${NAME}\";
const std::string_view TRAINING_MAP_SHA256 = \"${DIGEST}\";
const bool TRAINING_MAP_IS_GENERATED = ${generated};
}  // namespace tf
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
