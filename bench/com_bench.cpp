// A method call through IDispatch::Invoke by dispatch id beside the same
// call through the vtable.
#include <benchmark/benchmark.h>

#include "platform/com/comobj.h"
#include "platform/com/dispatch.h"

namespace {

#define ZQ_ITF_IBenchCalc(X) X(method, Add, 1, (in, LONG, a), (in, LONG, b), (retval, LONG, sum))
ZQ_DISP_INTERFACE(IBenchCalc, "{B0B0B0B0-0000-4000-8000-00000000C0DE}", ZQ_ITF_IBenchCalc)

class BenchCalc final : public zq::Object<BenchCalc, IBenchCalc> {
 public:
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
};

zq::ComPtr<IBenchCalc> make_calc() {
  zq::ComPtr<IBenchCalc> c;
  zq::create_instance<BenchCalc>(nullptr, IBenchCalc::iid, c.put_void());
  return c;
}

void BM_VtableCall(benchmark::State& state) {
  auto calc = make_calc();
  IBenchCalc* volatile p = calc.get();
  LONG sum = 0;
  LONG i = 0;
  for (auto _ : state) {
    p->Add(i++, 2, &sum);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_VtableCall);

void BM_InvokeByDispid(benchmark::State& state) {
  auto calc = make_calc();
  VARIANT args[2];
  args[0].vt = VT_I4;  // b (arguments are in reverse order)
  args[0].lVal = 2;
  args[1].vt = VT_I4;  // a
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  LONG i = 0;
  for (auto _ : state) {
    args[1].lVal = i++;
    VariantInit(&result);
    calc->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
}
BENCHMARK(BM_InvokeByDispid);

}  // namespace
