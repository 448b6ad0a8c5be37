#include "zorv_voice_server/service.hpp"

int main() { return zorv_voice_server::run(); }
