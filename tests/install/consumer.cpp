// consumer.cpp - a C++ program of another team, built against the installed
// tree through find_package(vadmel): it traces a line, reads it back and
// converts a record.
#include <cstring>
#include <iostream>
#include <string>

#include <vadmel/trace.h>
#include <vadmel/vadmelp.h>

int main() {
    xtr_trace("CONSUM T: hello from %s", "C++");
    std::string lines(64 * 1024, '\0');
    unsigned int n = 0;
    SPRET rc = -1;
    if (xtr_fetch(lines.data(), 64, 1024, &n, &rc) != 0 || rc != 0) return 2;
    if (lines.find("CONSUM T: hello from C++") == std::string::npos) return 3;
    SAELLogData *rec = vadmelp_makeSAELLogData("\"pCreatorID=CXX;EventSeverity=5;\"");
    char *text = rec ? vadmelp_makestr(rec) : nullptr;
    if (!text || !std::strstr(text, "pCreatorID=CXX;") || rec->EventSeverity != 5) return 4;
    std::cout << "ok " << n << "\n";
    return 0;
}
