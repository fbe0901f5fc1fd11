// The host's listing of the CID dictionary, on the host's own thread. The
// entries are copied under the dictionary's lock and delivered after it is
// released, so the output thread is never held up by the host's callback.
#include <vector>

#include "host/delivery.h"
#include "transport/client.h"

int CSocketClt::queryCidInfo() {
  if (bConnected.load() == 0) return 0;
  std::vector<CidRecord> entries;
  if (!cidMap.copyEntries(&entries)) return 0;  // out of memory: nothing delivered
  for (const CidRecord& r : entries) {
    CidInfoFields fields{r.cidcode, r.cidlevel, r.cidtype, r.cidmemo};
    deliverFormatted(
        host_, DeliveryRule::CallbackOnly, nullptr, MessageKind::DictionaryEntry,
        [](char* out, int form, const void* ctx) {
          return formatCidInfoMessage(out, form, *static_cast<const CidInfoFields*>(ctx));
        },
        &fields);
  }
  return 1;
}
