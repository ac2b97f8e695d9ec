/* The public header is plain C: this file only has to compile (its layout checks run at compile time). */
#include "KIVOLog.h"

size_t KivoLogRecordSizeFromC(void) { return sizeof(KivoLogData) + sizeof(KivoLogReadData); }
