/*
 * Finds a text that identifies the machine by trying sources in a fixed order; the first one that
 * is not blank after trimming wins and is returned with the name of its source. Each lookup helper
 * returns nullopt on failure and puts the reason in its `why` argument. When no source delivers,
 * those reasons are joined into the error of the result, so a caller sees why each attempt failed.
 */
#include "platform/serial.h"

#include "platform/windows/win_util.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

// Windows: the override, then the BIOS serial number from the management interface (WMI
// Win32_BIOS.SerialNumber), then the installation's MachineGuid from the registry. The file
// paths of SerialSources belong to the Linux layer and are not read here. Every COM object is
// released, and COM uninitialised, before the call returns.

namespace zarvo {

namespace {

constexpr char kWmiSource[] = "WMI Win32_BIOS.SerialNumber";
constexpr char kRegistrySource[] = "registry HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid";

// Text of white space alone gives an empty string, which the callers treat as no value. For "
// AB12\r\n", b is 1 and the last kept index 4, so 4 characters remain.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string hresult_text(HRESULT hr) {
  // Room for "0x", eight hex digits and the terminator.
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(hr));
  return win::error_text(static_cast<DWORD>(hr)) + " (" + hex + ")";
}

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  // For calls that store a new reference: p must still be null, since an overwritten pointer would
  // never be released.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR b;
  explicit Bstr(const wchar_t* text) : b(::SysAllocString(text)) {}
  ~Bstr() { ::SysFreeString(b); }
};

std::optional<std::string> wmi_bios_serial(std::string& why) {
  // S_FALSE (COM already initialised on this thread) is a success too and needs its own
  // CoUninitialize.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread already in another apartment keeps it; only our own initialisation is undone.
  const bool uninit = SUCCEEDED(init);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    why = std::string(kWmiSource) + ": " + hresult_text(init);
    return std::nullopt;
  }
  // Declared before every COM pointer, so it is destroyed after them, on early returns as well:
  // Release must not run once COM is gone.
  struct ComScope {
    bool on;
    ~ComScope() {
      if (on) ::CoUninitialize();
    }
  } scope{uninit};
  // The process-wide security may be set already (by an earlier call or by the GUI toolkit).
  ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);

  std::optional<std::string> result;
  auto fail = [&](const char* step, HRESULT hr) {
    why = std::string(kWmiSource) + ": " + step + ": " + hresult_text(hr);
    return std::nullopt;
  };
  {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                    reinterpret_cast<void**>(locator.out()));
    if (FAILED(hr)) return fail("no locator", hr);
    ComPtr<IWbemServices> services;
    Bstr ns(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(ns.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
    if (FAILED(hr)) return fail("cannot connect", hr);
    hr = ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) return fail("cannot set the proxy security", hr);
    ComPtr<IEnumWbemClassObject> rows;
    Bstr wql(L"WQL");
    Bstr query(L"SELECT SerialNumber FROM Win32_BIOS");
    // With RETURN_IMMEDIATELY the call does not wait for the result, so errors of the query itself
    // can still surface in Next().
    hr = services->ExecQuery(wql.b, query.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             rows.out());
    if (FAILED(hr)) return fail("query failed", hr);
    for (;;) {
      // A new holder each turn releases the previous row before the next is fetched.
      ComPtr<IWbemClassObject> row;
      ULONG got = 0;
      // A management service that does not answer within 10 s counts as a failed source.
      hr = rows->Next(10000, 1, row.out(), &got);
      if (hr == WBEM_S_TIMEDOUT) return fail("no answer", hr);
      if (FAILED(hr)) return fail("cannot read the answer", hr);
      // The end of the rows is a success code with got == 0, so FAILED() does not catch it.
      if (got == 0) break;
      VARIANT v;
      ::VariantInit(&v);
      // A serial number that is NULL arrives with another variant type and is skipped, as is a
      // blank one.
      if (SUCCEEDED(row->Get(L"SerialNumber", 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR && v.bstrVal) {
        std::string text = trim(win::narrow(std::wstring_view(v.bstrVal, ::SysStringLen(v.bstrVal))));
        if (!text.empty()) result = text;
      }
      ::VariantClear(&v);
      if (result) break;
    }
  }
  if (!result) why = std::string(kWmiSource) + ": empty";
  return result;
}

std::optional<std::string> registry_machine_guid(std::string& why) {
  wchar_t buf[256];
  DWORD size = sizeof buf;
  // The 64-bit view is named explicitly, so a 32-bit build is not redirected to another key.
  const LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                                    RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) {
    why = std::string(kRegistrySource) + ": " + win::error_text(static_cast<DWORD>(rc));
    return std::nullopt;
  }
  // `size` is in bytes and counts the terminator: 36 characters give 74 bytes, 37 units, and
  // wcslen cuts the view back to 36.
  std::string text = trim(win::narrow(std::wstring_view(buf, size / sizeof(wchar_t)).substr(0, std::wcslen(buf))));
  if (text.empty()) {
    why = std::string(kRegistrySource) + ": empty";
    return std::nullopt;
  }
  return text;
}

}  // namespace

SerialNumber get_serial_number(const SerialSources& sources) {
  SerialNumber out;
  if (const std::string v = trim(sources.override_value); !v.empty()) {
    out.value = v;
    out.source = "ZARVO_SERIAL";
    return out;
  }
  std::string why_bios, why_guid;
  try {
    if (auto v = wmi_bios_serial(why_bios)) {
      out.value = *v;
      out.source = kWmiSource;
      return out;
    }
    if (auto v = registry_machine_guid(why_guid)) {
      out.value = *v;
      out.source = kRegistrySource;
      return out;
    }
  } catch (const std::exception& e) {
    // An exception ends the search, even before the registry is tried, and its text becomes part
    // of the error.
    why_guid += std::string(why_guid.empty() ? "" : "; ") + e.what();
  }
  out.error = "no serial number: " + why_bios + "; " + why_guid;
  return out;
}

}  // namespace zarvo
