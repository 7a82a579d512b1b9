// The running engine's record, read by every part of the https layer: defined
// below them all, so that the start (https.cc) and the parts it starts do not
// reach each other's files for it.
#include "https/engine.h"

std::atomic<https_engine *> ghttps{nullptr};
