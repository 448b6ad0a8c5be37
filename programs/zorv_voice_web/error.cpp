/*
 * Makes an error's text from a prefix chosen by its kind and the unchanged detail; a kind outside
 * the switch gives the detail alone.
 */
#include "zorv_voice_web/error.hpp"

namespace zorv_voice_web {

std::string WebError::message() const {
  switch (kind) {
    case Kind::Usage: return "usage error: " + detail;
    case Kind::Token: return "token file: " + detail;
    case Kind::Listen: return "cannot listen: " + detail;
    case Kind::Service: return "service: " + detail;
    case Kind::Storage: return "cannot store: " + detail;
  }
  return detail;
}

}  // namespace zorv_voice_web
