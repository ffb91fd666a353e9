/*
 * consumer.c - a program of another team, built against the installed tree
 * through pkg-config: it traces a line, reads it back and converts a record.
 */
#include <stdio.h>
#include <string.h>

#include <vadmel/trace.h>
#include <vadmel/vadmelp.h>

int main(void) {
    xtr_trace("CONSUM T: hello from %s", "C");
    char lines[64 * 1024];
    unsigned int n = 0;
    SPRET rc = -1;
    if (xtr_fetch(lines, 64, 1024, &n, &rc) != 0 || rc != 0) return 2;
    int seen = 0;
    for (size_t at = 0; at < sizeof lines && lines[at]; at += strlen(lines + at) + 1)
        if (strstr(lines + at, "CONSUM T: hello from C")) seen = 1;
    SAELLogData *rec = vadmelp_makeSAELLogData("\"pCreatorID=C;EventSeverity=4;\"");
    char *text = rec ? vadmelp_makestr(rec) : NULL;
    if (!seen || !text || !strstr(text, "pCreatorID=C;") || rec->EventSeverity != 4) return 3;
    printf("ok %u\n", n);
    return 0;
}
