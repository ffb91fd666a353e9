/*
 * vadmel_log_fill.cpp - fills a record store for the query benchmark
 * (bench/vadmel-log.sh): N records through the store library, 1000 to a
 * transaction, received one second apart ending now.  Each record is shaped
 * like the command's sample with one FRU list and one node (about 1.3 KB of
 * property string); severities cycle 0..9, so --severity 5 selects half.
 *
 * Usage: vadmel_log_fill PATH N
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "store.h"

// Each record copies one base submission and changes only its received time and its property text;
// records go to the store in batches, and the first failing status stops the loop.
int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: vadmel_log_fill PATH N\n");
        return 64;
    }
    const long n = atol(argv[2]);
    vstore::Store store;
    // A failed open leaves s not ok, so the loop never runs and the failure is reported below.
    vstore::Status s = vstore::Store::open_writer(argv[1], &store);
    std::vector<vstore::Submission> batch;
    vstore::Submission base = vstore::submission_of("");
    for (long i = 0; i < n && s.ok(); ++i) {
        const std::string k = std::to_string(i);
        vstore::Submission sub = base;
        // Records are spaced one second apart, counted back from the base time: with n = 3, record
        // 0 gets base − 3 s and record 2 gets base − 1 s.
        sub.received_us = base.received_us - (n - i) * 1000000;
        // k makes the part number, serial, sequence number and log ID unique per record; partition
        // (i % 16), host (i % 100), creator (i % 50) and EventSeverity (i % 10) cycle.
        sub.text = "\"pCallHomeCandidate=HOME" + std::to_string(i % 7) +
                   ";CalledHome=4;numOfFRULists=1;pFRUListData=*;pPartNum.0=PART" + k +
                   ";pLogicControllingMS.0=LCMS;pLogicControllingMT.0=LCMT;pPowerControllingMS.0=PCMS;"
                   "pPowerControllingMT.0=PCMT;numOfLocCodes.0=3;pLocCode.0=U78C9.001.WZS0" + k +
                   "|P1-C1|P1-C2|;pCCIN.0=2B4F;pFRUSerialNumber.0=YL10" + k +
                   ";FRUClass.0=3;pReplacementGroup.0=RG1;numOfNodes=1;pNodeData=*;numOfCecMT.0=2;"
                   "pCecMT.0=8286|9009|;numOfCecMS.0=2;pCecMS.0=42A|22A|;pDevMT.0=5887;pDevMS.0=001;"
                   "pErrorCode.0=B7006970;pErrorText.0=Processor " + k + " failed its self test;"
                   "pPartitionID.0=" + std::to_string(i % 16) + ";pPartitionName.0=lpar" +
                   std::to_string(i % 16) + ";pHostName.0=host" + std::to_string(i % 100) +
                   ";pOSType.0=Linux;pOrigTimeStamp.0=2026-01-01T00:00:00Z;"
                   "pLastTimeStamp.0=2026-01-01T00:00:01Z;errLogSeqNum.0=" + k +
                   ";duplicateCount.0=0;pLocalEED1.0=EED;numOfLocales.0=1;pLocales.0=en_US|;"
                   "numOfMessages.0=2;pMessages.0=first message|second message|;"
                   "numOfClusterMTMS.0=0;pClusterMTMS.0=;pFNMNetworkID.0=null;"
                   "pResourceHandle.0=RH" + k + ";pErrLogResource.0=sysplanar0;Variety=1;"
                   "PlatformLogID=" + k + ";pCreatorID=CREATOR" + std::to_string(i % 50) +
                   ";SubSystemID=16;pSystemRefCode=B7006" + std::to_string(i % 1000) +
                   ";EventSeverity=" + std::to_string(i % 10) +
                   ";numOfFixPackages=1;pFixPackageInfo=FW860.10|;pPMHNumber=PMH" + k +
                   ";pSymptomString=processor self test failure;pErrLogLabel=SCANOUT;\"";
        batch.push_back(std::move(sub));
        // A batch is written at 1000 records or at the last one: n = 2500 gives inserts of 1000,
        // 1000 and 500, and n = 0 inserts nothing.
        if (batch.size() == 1000 || i == n - 1) {
            s = store.insert(batch);
            batch.clear();
        }
    }
    // The exit status is the Status code itself, so a script can tell failures apart.
    if (!s.ok()) {
        fprintf(stderr, "vadmel_log_fill: %s\n", s.message.c_str());
        return s.code;
    }
    return 0;
}
