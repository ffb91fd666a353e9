/*
 * criteria.cpp - which trace lines reach the shared main ring.
 *
 * Every trace text starts with a seven-character component code and a
 * criteria letter at position 7 ("T", "F", "D", "L" = index 0..3).  The shared
 * header holds ten templates (component pattern, optional process and thread,
 * one include/exclude/blank byte per letter).  xtr_build_control_information()
 * normalises the templates in place and derives, per letter, the ordered list
 * of templates that apply (`type`), each pattern's length, and two shortcuts:
 * `trace_all` (one template includes everything: the decision is one byte)
 * and `trace_none` (no template applies).  pre_screen() walks the list for a
 * line; the first template that matches decides, so an exclusion works only
 * when it is listed before an inclusion that also matches.
 *
 * The control data are rebuilt in place without a lock; a line traced during
 * a rebuild may be judged by half-built data, which is accepted.  Because an
 * outside program may edit (or damage) this shared data at any time,
 * pre_screen() clamps every count, template number and length it reads to the
 * header's bounds instead of trusting them.
 */
#include <string.h>

#include "trace.h"
#include "xtr_internal.h"

namespace {

constexpr int kPatternMax = 7;

int criteria_index(char letter) {
    switch (letter) {
        case 'T': return 0;
        case 'F': return 1;
        case 'D': return 2;
        case 'L': return 3;
        default: return -1;
    }
}

/* "+" include, "-" exclude, ' ' not applicable, after normalising the
 * accepted spellings. */
char normalise_criterion(char c) {
    switch (c) {
        case '+': case '1': case 'Y': case 'y': return '+';
        case '-': case '!': case 'N': case 'n': return '-';
        default: return ' ';
    }
}

/* Upper-case the leading run of pattern bytes that lie in "0".."Z" and return
 * its length; the first byte outside that range and all after it stay. */
unsigned char normalise_pattern(char *tc) {
    unsigned char n = 0;
    for (; n < kPatternMax; ++n) {
        char c = tc[n];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < '0' || c > 'Z') break;
        tc[n] = c;
    }
    return n;
}

}  // namespace

extern "C" {

void xtr_build_control_information(void) { xtr_build_control_hdr(pxtr_hdr); }

void xtr_write_default_templates(PTRACE_HDR h) {
    for (TEMPLATE &t : h->template_) {
        t.pid = 0;
        t.tid = 0;
        memset(t.tc, ' ', sizeof t.tc);
        memset(t.criteria, ' ', sizeof t.criteria);
    }
    memcpy(h->template_[0].tc, "*      ", sizeof h->template_[0].tc);
    memcpy(h->template_[0].criteria, "++  ", sizeof h->template_[0].criteria);
}

void xtr_build_control_hdr(PTRACE_HDR h) {
    if (h == nullptr) return;

    memset(h->type, 0, sizeof h->type);
    memset(h->template_length, 0, sizeof h->template_length);
    for (int c = 0; c < XTR_NUM_CRITERIA; ++c) {
        h->trace_all[c] = 0;
        h->trace_none[c] = 1;
    }
    bool in_use = false;

    for (int t = 0; t < XTR_NUM_TEMPLATES; ++t) {
        TEMPLATE &tpl = h->template_[t];
        if (tpl.tc[0] == ' ') continue;
        unsigned char len = normalise_pattern(tpl.tc);
        h->template_length[t] = len;
        bool everyone = len == 0 && static_cast<uint32_t>(tpl.pid) == 0 &&
                        static_cast<uint32_t>(tpl.tid) == 0;
        for (int c = 0; c < XTR_NUM_CRITERIA; ++c) {
            char crit = normalise_criterion(tpl.criteria[c]);
            tpl.criteria[c] = crit;
            if (crit == ' ') continue;
            h->trace_none[c] = 0;
            unsigned char n = ++h->type[c][0];
            h->type[c][n] = static_cast<unsigned char>(t);
            if (crit == '+' && everyone) h->trace_all[c] = 1;
        }
        in_use = true;
    }

    for (int c = 0; c < XTR_NUM_CRITERIA; ++c) {
        if (h->type[c][0] > 1) {
            h->trace_all[c] = 0;
            h->trace_none[c] = 0;
        }
    }
    h->active = in_use ? 1 : 0;
}

int pre_screen(const char *text) {
    PTRACE_HDR h = pxtr_hdr;
    if (text == nullptr || h == nullptr) return 0;
    int c = criteria_index(text[7]);
    if (c < 0) return 0;
    if (h->trace_all[c]) return 1;

    uint32_t tid = static_cast<uint32_t>(xtr_gettid());
    uint32_t pid = static_cast<uint32_t>(xtr_getpid());

    unsigned n = h->type[c][0];
    if (n > XTR_NUM_TEMPLATES) n = XTR_NUM_TEMPLATES;
    for (unsigned i = 1; i <= n; ++i) {
        unsigned t = h->type[c][i];
        if (t >= XTR_NUM_TEMPLATES) continue;
        const TEMPLATE &tpl = h->template_[t];
        uint32_t tpid = static_cast<uint32_t>(tpl.pid);
        uint32_t ttid = static_cast<uint32_t>(tpl.tid);
        if (tpid != 0 && tpid != pid) continue;
        if (ttid != 0 && ttid != tid) continue;
        unsigned m = h->template_length[t];
        if (m > kPatternMax) m = kPatternMax;
        // The text has at least eight characters (its letter is at 7), so
        // comparing up to seven never runs past its end.
        if (m == 0 || memcmp(text, tpl.tc, m) == 0) return tpl.criteria[c] == '-' ? 0 : 1;
    }
    return 0;
}

}  // extern "C"
