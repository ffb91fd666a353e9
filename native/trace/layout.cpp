/*
 * layout.cpp - the constants of the shared layout that need storage.
 * The layout itself, with every offset pinned, lives in trace.h.
 */
#include "trace.h"

extern "C" {

const uint32_t componentBufferSizes[XTR_NUM_COMPONENT_BUFFERS] = {262144, 2097152};

}

static_assert(sizeof(((TRACE_HDR *)nullptr)->component_buffers) ==
                  262144 + 2097152 + 2 * sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) + 2,
              "component area holds both rings, their heads and two spare bytes");
