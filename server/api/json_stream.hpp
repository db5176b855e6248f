// The upload request is read as it arrives by the programs' one JSON reader
// (common/json_reader.hpp): string contents reach the handler in pieces, so
// the secret's base64 is never held whole beside its decoded bytes. The
// names here are the server's for it.
#pragma once

#include "common/json_reader.hpp"

namespace vesk::server {

using JsonHandler = vesk::JsonHandler;
using JsonStream = vesk::JsonReader;

}  // namespace vesk::server
