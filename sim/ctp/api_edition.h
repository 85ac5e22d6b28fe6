// Which edition of the trader API a translation unit is built against.
//
// The trader API comes in three editions, one per client library, all from the same sources:
//
//   library         YV_CTP_EDITION   terminal authentication   position record
//   ctpapi_se       1                yes (ReqAuthenticate)      368 bytes
//   ctpapi_se_sim   2                yes (ReqAuthenticate)      360 bytes
//   ctpapi          3                no                         360 bytes
//
// Linking one of the three libraries defines YV_CTP_EDITION for its users; code that includes the API
// headers without one of them fails to compile here. A program links exactly one edition.
#ifndef YV_SIM_CTP_API_EDITION_H_
#define YV_SIM_CTP_API_EDITION_H_

#define YV_CTP_EDITION_SE 1
#define YV_CTP_EDITION_SE_SIM 2
#define YV_CTP_EDITION_LEGACY 3

#if !defined(YV_CTP_EDITION)
#error "YV_CTP_EDITION is not set: link one of the libraries ctpapi_se, ctpapi_se_sim or ctpapi"
#elif YV_CTP_EDITION == YV_CTP_EDITION_SE
#define YV_CTP_HAS_AUTHENTICATE 1
#define YV_CTP_POSITION_RECORD_SIZE 368
#define YV_CTP_EDITION_NAME "se"
#elif YV_CTP_EDITION == YV_CTP_EDITION_SE_SIM
#define YV_CTP_HAS_AUTHENTICATE 1
#define YV_CTP_POSITION_RECORD_SIZE 360
#define YV_CTP_EDITION_NAME "se-sim"
#elif YV_CTP_EDITION == YV_CTP_EDITION_LEGACY
#define YV_CTP_HAS_AUTHENTICATE 0
#define YV_CTP_POSITION_RECORD_SIZE 360
#define YV_CTP_EDITION_NAME "legacy"
#else
#error "YV_CTP_EDITION must be 1 (se), 2 (se-sim) or 3 (legacy)"
#endif

#endif  // YV_SIM_CTP_API_EDITION_H_
