// The file-based trend group class CZqTrendMZ9Group (coclass ZqTrendMZ9Group)
// of the ZoltraMzGroup module: checks the arguments of every method and
// forwards it to the embedded CZqTrendMZ9GroupMFC. The common group
// methods are in GroupCoclass; the data-table text is this family's own.
#include "acquisition/base/groupcoclass.h"
#include "acquisition/mz9/mz9group.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"

class CZqTrendMZ9Group final
    : public GroupCoclass<CZqTrendMZ9Group, IZqTrendMZ9Group, CZqTrendMZ9GroupMFC, DIID__IZqTrendMZ9GroupEvents> {
 public:
  HRESULT GetDataTable(BSTR* pbstrDataTable) override {
    if (!pbstrDataTable) return InvalidArg();
    CBstr text;
    const HRESULT hr = m_impl.GetDataTable(text);
    if (hr == S_OK) *pbstrDataTable = text.Copy();
    return hr;
  }
};

ZQ_COM_MODULE(zq::module_class<CZqTrendMZ9Group>(CLSID_ZqTrendMZ9Group, CLASSNAME_ZqTrendMZ9Group,
                                                 PROGID_ZqTrendMZ9Group, VIPROGID_ZqTrendMZ9Group))
