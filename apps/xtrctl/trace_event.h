/*
 * trace_event.h - `xtrctl show -o trace-event`: a selection of trace entries
 * as one JSON document in the Trace Event Format, the form that timeline
 * viewers (Perfetto's UI, chrome://tracing, speedscope) open.  The document's
 * shape is described in trace_event.cpp and in xtrctl(1).
 */
#ifndef XTRCTL_TRACE_EVENT_H
#define XTRCTL_TRACE_EVENT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "common.h"
#include "render.h"

namespace xtrctl {

/* What the document says about itself in its otherData. */
struct DocumentInfo {
    std::string host, ring;
    const Filters *filters = nullptr;
    int64_t lines = -1;  // -n as given; -1 for all
};

/* Write the records (as selected, oldest first in ring order) to out as one
 * document, flushing as it grows; false once the output is broken. */
bool write_trace_events(Out &out, std::vector<const xtr_record *> records,
                        const DocumentInfo &info);

}  // namespace xtrctl

#endif
