/*
 * Describes, as plain C structs, the WebView2 COM interfaces and the handler interfaces this shell
 * uses, and gives two helpers for working with them. Each interface struct holds only lpVtbl; its
 * table lists function pointers in order, and static_asserts fix both the total slot count and the
 * positions of the slots that are called. call() invokes a slot through a pointer to a table
 * field, Ref holds and releases one reference, and Callback builds a handler object whose Invoke
 * runs a std::function. Calls reach the runtime through these tables, and the runtime reaches our
 * code only through Callback's static table.
 */
#pragma once
// Our own declarations of the WebView2 interfaces the shell uses (the SDK is not part of this
// build). Each interface is a C-layout object whose first member points to a table of function
// pointers in the runtime's slot order; every table's size and the slot of every method we call
// are checked at compile time, so a slip in the order fails the build instead of calling the
// wrong method. Parameter types follow the runtime's ABI: BOOL is a 4-byte int, RECT and
// EventRegistrationToken go by value where the interface takes them so, enums are 32-bit ints.
//
// Rules of the runtime this code relies on: out strings are allocated with CoTaskMemAlloc and
// freed by the caller; out interfaces come AddRef'd; interfaces handed to a handler's Invoke are
// borrowed; every call happens on the thread that created the environment (an STA that pumps
// messages).
#include <windows.h>

#include <objidl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace tessaryn::webview2 {

// Passed by value to the remove_ slots and filled in by the add_ slots; the asserts below pin the
// sizes the ABI expects.
struct EventRegistrationToken {
  std::int64_t value;
};
// An 8-byte token keeps by-value passing in line with what the runtime expects.
static_assert(sizeof(EventRegistrationToken) == 8);
// BOOL must be the 4-byte int the runtime uses in every get_ and put_ flag slot.
static_assert(sizeof(BOOL) == 4);

using MoveFocusReason = std::int32_t;
// The reason passed to ICoreWebView2Controller::MoveFocus.
inline constexpr MoveFocusReason move_focus_programmatic = 0;

using WebResourceContext = std::int32_t;
// The context passed to AddWebResourceRequestedFilter.
inline constexpr WebResourceContext web_resource_context_all = 0;

// Interfaces that appear only as parameters of slots we never call.
struct ICoreWebView2AcceleratorKeyPressedEventHandler;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2CallDevToolsProtocolMethodCompletedHandler;
struct ICoreWebView2CapturePreviewCompletedHandler;
struct ICoreWebView2ContainsFullScreenElementChangedEventHandler;
struct ICoreWebView2ContentLoadingEventHandler;
struct ICoreWebView2Deferral;
struct ICoreWebView2DevToolsProtocolEventReceiver;
struct ICoreWebView2DocumentTitleChangedEventHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2FocusChangedEventHandler;
struct ICoreWebView2HistoryChangedEventHandler;
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2HttpResponseHeaders;
struct ICoreWebView2MoveFocusRequestedEventHandler;
struct ICoreWebView2NavigationCompletedEventHandler;
struct ICoreWebView2NewBrowserVersionAvailableEventHandler;
struct ICoreWebView2PermissionRequestedEventHandler;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2ScriptDialogOpeningEventHandler;
struct ICoreWebView2SourceChangedEventHandler;
struct ICoreWebView2WindowCloseRequestedEventHandler;
struct ICoreWebView2WindowFeatures;
struct ICoreWebView2ZoomFactorChangedEventHandler;

// Forward declarations let the tables below refer to one another in any order; the controller's
// table returns ICoreWebView2, and handler tables take argument interfaces defined later.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2Environment;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2WebResourceResponse;

// The three IUnknown slots (0-2) that open every table.
#define TESSARYN_WV2_UNKNOWN(Self)                                        \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);      \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self*);                                \
  ULONG(STDMETHODCALLTYPE* Release)(Self*)
// __VA_OPT__ adds the comma only when parameters follow, so a slot with none, such as Close,
// becomes HRESULT(*)(Self*) and still compiles (C++20).
#define TESSARYN_WV2_METHOD(Self, name, ...) HRESULT(STDMETHODCALLTYPE* name)(Self* __VA_OPT__(, ) __VA_ARGS__)
// The table holds exactly `count` slots (0 through count - 1).
#define TESSARYN_WV2_SLOT_COUNT(Vtbl, count) \
  static_assert(sizeof(Vtbl) == (count) * sizeof(void*), #Vtbl " does not hold " #count " slots")
// Slots are counted from 0, one pointer each: with 8-byte pointers, slot 3 must sit at byte offset
// 24.
#define TESSARYN_WV2_SLOT(Vtbl, name, slot) \
  static_assert(offsetof(Vtbl, name) == (slot) * sizeof(void*), #Vtbl "::" #name " is not slot " #slot)

// ---- ICoreWebView2Environment: slots 3-7 ----
struct ICoreWebView2EnvironmentVtbl {
  using S = ICoreWebView2Environment;
  TESSARYN_WV2_UNKNOWN(S);
  // The controller arrives later through the completed handler's Invoke, not through an out
  // parameter.
  TESSARYN_WV2_METHOD(S, CreateCoreWebView2Controller, HWND,
                      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*);
  // Present only to hold slot 4 in place; the int is the status code.
  TESSARYN_WV2_METHOD(S, CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR,
                      ICoreWebView2WebResourceResponse**);
  TESSARYN_WV2_METHOD(S, get_BrowserVersionString, LPWSTR*);
  TESSARYN_WV2_METHOD(S, add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_NewBrowserVersionAvailable, EventRegistrationToken);
};
struct ICoreWebView2Environment {
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};
// Three IUnknown slots plus five of its own give 8; a missing or extra entry changes the size and
// fails the build.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2EnvironmentVtbl, 8);
// Confirms the IUnknown macro lays down exactly three pointers, on which every later slot number
// depends.
TESSARYN_WV2_SLOT(ICoreWebView2EnvironmentVtbl, Release, 2);
TESSARYN_WV2_SLOT(ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller, 3);
TESSARYN_WV2_SLOT(ICoreWebView2EnvironmentVtbl, CreateWebResourceResponse, 4);

// ---- ICoreWebView2Controller: slots 3-25 ----
struct ICoreWebView2ControllerVtbl {
  using S = ICoreWebView2Controller;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_IsVisible, BOOL*);
  // Takes a BOOL by value, not a pointer; put_ slots pass the value itself.
  TESSARYN_WV2_METHOD(S, put_IsVisible, BOOL);
  TESSARYN_WV2_METHOD(S, get_Bounds, RECT*);
  // RECT goes by value here, so the whole 16-byte rectangle is copied into the call.
  TESSARYN_WV2_METHOD(S, put_Bounds, RECT);
  TESSARYN_WV2_METHOD(S, get_ZoomFactor, double*);
  TESSARYN_WV2_METHOD(S, put_ZoomFactor, double);
  TESSARYN_WV2_METHOD(S, add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_ZoomFactorChanged, EventRegistrationToken);
  // Bounds and zoom factor set in one call, again with RECT by value.
  TESSARYN_WV2_METHOD(S, SetBoundsAndZoomFactor, RECT, double);
  TESSARYN_WV2_METHOD(S, MoveFocus, MoveFocusReason);
  TESSARYN_WV2_METHOD(S, add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_MoveFocusRequested, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_GotFocus, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_LostFocus, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_AcceleratorKeyPressed, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, get_ParentWindow, HWND*);
  TESSARYN_WV2_METHOD(S, put_ParentWindow, HWND);
  // No parameters beyond the object, relying on the empty-arguments form of the method macro.
  TESSARYN_WV2_METHOD(S, NotifyParentWindowPositionChanged);
  TESSARYN_WV2_METHOD(S, Close);
  // The last slot; its out interface comes with a reference that the caller owns, which fits
  // Ref::put.
  TESSARYN_WV2_METHOD(S, get_CoreWebView2, ICoreWebView2**);
};
struct ICoreWebView2Controller {
  const ICoreWebView2ControllerVtbl* lpVtbl;
};
// Three IUnknown slots plus 23 give 26.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2ControllerVtbl, 26);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, AddRef, 1);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, put_IsVisible, 4);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, put_Bounds, 6);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, MoveFocus, 12);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, NotifyParentWindowPositionChanged, 23);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, Close, 24);
TESSARYN_WV2_SLOT(ICoreWebView2ControllerVtbl, get_CoreWebView2, 25);

// ---- ICoreWebView2: slots 3-60 ----
struct ICoreWebView2Vtbl {
  using S = ICoreWebView2;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_Settings, ICoreWebView2Settings**);
  // The string written here is the caller's to free with CoTaskMemFree.
  TESSARYN_WV2_METHOD(S, get_Source, LPWSTR*);
  // Takes a wide string; callers convert from UTF-8 before calling.
  TESSARYN_WV2_METHOD(S, Navigate, LPCWSTR);
  TESSARYN_WV2_METHOD(S, NavigateToString, LPCWSTR);
  TESSARYN_WV2_METHOD(S, add_NavigationStarting, ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_NavigationStarting, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_ContentLoading, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_SourceChanged, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_HistoryChanged, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_NavigationCompleted, EventRegistrationToken);
  // Reuses the navigation-starting handler type; that sharing is why add_FrameNavigationStarting
  // gets its own slot check.
  TESSARYN_WV2_METHOD(S, add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_FrameNavigationStarting, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_FrameNavigationCompleted, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_ScriptDialogOpening, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_PermissionRequested, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_ProcessFailed, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, AddScriptToExecuteOnDocumentCreated, LPCWSTR,
                      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*);
  TESSARYN_WV2_METHOD(S, RemoveScriptToExecuteOnDocumentCreated, LPCWSTR);
  TESSARYN_WV2_METHOD(S, ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*);
  TESSARYN_WV2_METHOD(S, CapturePreview, std::int32_t, IStream*, ICoreWebView2CapturePreviewCompletedHandler*);
  TESSARYN_WV2_METHOD(S, Reload);
  // JSON and plain-string posting sit side by side; the check on PostWebMessageAsString at 33
  // keeps the two from being swapped.
  TESSARYN_WV2_METHOD(S, PostWebMessageAsJson, LPCWSTR);
  TESSARYN_WV2_METHOD(S, PostWebMessageAsString, LPCWSTR);
  TESSARYN_WV2_METHOD(S, add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_WebMessageReceived, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
                      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*);
  TESSARYN_WV2_METHOD(S, get_BrowserProcessId, UINT32*);
  TESSARYN_WV2_METHOD(S, get_CanGoBack, BOOL*);
  TESSARYN_WV2_METHOD(S, get_CanGoForward, BOOL*);
  TESSARYN_WV2_METHOD(S, GoBack);
  TESSARYN_WV2_METHOD(S, GoForward);
  TESSARYN_WV2_METHOD(S, GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**);
  TESSARYN_WV2_METHOD(S, Stop);
  TESSARYN_WV2_METHOD(S, add_NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler*, EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_NewWindowRequested, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_DocumentTitleChanged, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, get_DocumentTitle, LPWSTR*);
  // Named by its struct tag, so the slot compiles without a full VARIANT definition; only its
  // position matters.
  TESSARYN_WV2_METHOD(S, AddHostObjectToScript, LPCWSTR, struct tagVARIANT*);
  TESSARYN_WV2_METHOD(S, RemoveHostObjectFromScript, LPCWSTR);
  TESSARYN_WV2_METHOD(S, OpenDevToolsWindow);
  TESSARYN_WV2_METHOD(S, add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_ContainsFullScreenElementChanged, EventRegistrationToken);
  TESSARYN_WV2_METHOD(S, get_ContainsFullScreenElement, BOOL*);
  TESSARYN_WV2_METHOD(S, add_WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_WebResourceRequested, EventRegistrationToken);
  // WebResourceContext is the 32-bit int type, matching the ABI's enum width.
  TESSARYN_WV2_METHOD(S, AddWebResourceRequestedFilter, LPCWSTR, WebResourceContext);
  TESSARYN_WV2_METHOD(S, RemoveWebResourceRequestedFilter, LPCWSTR, WebResourceContext);
  TESSARYN_WV2_METHOD(S, add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
                      EventRegistrationToken*);
  TESSARYN_WV2_METHOD(S, remove_WindowCloseRequested, EventRegistrationToken);
};
struct ICoreWebView2 {
  const ICoreWebView2Vtbl* lpVtbl;
};
// Three IUnknown slots plus 58 of its own give 61.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2Vtbl, 61);
// Slot checks spread over the table, so a misordered entry anywhere before a called slot is
// caught.
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, get_Settings, 3);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, Navigate, 5);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, add_NavigationStarting, 7);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, add_FrameNavigationStarting, 17);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, PostWebMessageAsString, 33);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, add_WebMessageReceived, 34);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, add_NewWindowRequested, 44);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, add_WebResourceRequested, 55);
TESSARYN_WV2_SLOT(ICoreWebView2Vtbl, AddWebResourceRequestedFilter, 57);

// ---- ICoreWebView2Settings: slots 3-20 ----
struct ICoreWebView2SettingsVtbl {
  using S = ICoreWebView2Settings;
  // Getters and setters alternate from slot 3, so every put_ lands on an even slot, as the checks
  // below confirm.
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_IsScriptEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_IsScriptEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_IsWebMessageEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_IsWebMessageEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_AreDefaultScriptDialogsEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_AreDefaultScriptDialogsEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_IsStatusBarEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_IsStatusBarEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_AreDevToolsEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_AreDevToolsEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_AreDefaultContextMenusEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_AreDefaultContextMenusEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_AreHostObjectsAllowed, BOOL*);
  TESSARYN_WV2_METHOD(S, put_AreHostObjectsAllowed, BOOL);
  TESSARYN_WV2_METHOD(S, get_IsZoomControlEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_IsZoomControlEnabled, BOOL);
  TESSARYN_WV2_METHOD(S, get_IsBuiltInErrorPageEnabled, BOOL*);
  TESSARYN_WV2_METHOD(S, put_IsBuiltInErrorPageEnabled, BOOL);
};
struct ICoreWebView2Settings {
  const ICoreWebView2SettingsVtbl* lpVtbl;
};
// Three IUnknown slots plus nine get/put pairs give 21.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2SettingsVtbl, 21);
TESSARYN_WV2_SLOT(ICoreWebView2SettingsVtbl, put_IsScriptEnabled, 4);
TESSARYN_WV2_SLOT(ICoreWebView2SettingsVtbl, put_IsWebMessageEnabled, 6);
TESSARYN_WV2_SLOT(ICoreWebView2SettingsVtbl, put_IsStatusBarEnabled, 10);
TESSARYN_WV2_SLOT(ICoreWebView2SettingsVtbl, put_AreDevToolsEnabled, 12);
TESSARYN_WV2_SLOT(ICoreWebView2SettingsVtbl, put_AreDefaultContextMenusEnabled, 14);
TESSARYN_WV2_SLOT(ICoreWebView2SettingsVtbl, put_IsZoomControlEnabled, 18);

// ---- ICoreWebView2WebMessageReceivedEventArgs: slots 3-5 ----
struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  using S = ICoreWebView2WebMessageReceivedEventArgs;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_Source, LPWSTR*);
  TESSARYN_WV2_METHOD(S, get_WebMessageAsJson, LPWSTR*);
  // Slot 5 hands back the message only when it was posted as a string; the string returned is the
  // caller's to free.
  TESSARYN_WV2_METHOD(S, TryGetWebMessageAsString, LPWSTR*);
};
struct ICoreWebView2WebMessageReceivedEventArgs {
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
};
// Three IUnknown slots plus three of its own give 6.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2WebMessageReceivedEventArgsVtbl, 6);
TESSARYN_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, get_Source, 3);
TESSARYN_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, TryGetWebMessageAsString, 5);

// ---- ICoreWebView2NavigationStartingEventArgs: slots 3-9 ----
struct ICoreWebView2NavigationStartingEventArgsVtbl {
  using S = ICoreWebView2NavigationStartingEventArgs;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_Uri, LPWSTR*);
  TESSARYN_WV2_METHOD(S, get_IsUserInitiated, BOOL*);
  TESSARYN_WV2_METHOD(S, get_IsRedirected, BOOL*);
  TESSARYN_WV2_METHOD(S, get_RequestHeaders, ICoreWebView2HttpRequestHeaders**);
  TESSARYN_WV2_METHOD(S, get_Cancel, BOOL*);
  // Setting Cancel from within the handler is how a navigation is stopped; checked as slot 8.
  TESSARYN_WV2_METHOD(S, put_Cancel, BOOL);
  // UINT64 is fixed at 8 bytes, matching the runtime's navigation id.
  TESSARYN_WV2_METHOD(S, get_NavigationId, UINT64*);
};
struct ICoreWebView2NavigationStartingEventArgs {
  const ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
};
// Three IUnknown slots plus seven of its own give 10.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2NavigationStartingEventArgsVtbl, 10);
TESSARYN_WV2_SLOT(ICoreWebView2NavigationStartingEventArgsVtbl, get_Uri, 3);
TESSARYN_WV2_SLOT(ICoreWebView2NavigationStartingEventArgsVtbl, put_Cancel, 8);

// ---- ICoreWebView2NewWindowRequestedEventArgs: slots 3-10 (put before get, twice) ----
struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  using S = ICoreWebView2NewWindowRequestedEventArgs;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_Uri, LPWSTR*);
  // Here put comes before get, unlike the settings table; the slot check on put_Handled catches a
  // swap.
  TESSARYN_WV2_METHOD(S, put_NewWindow, ICoreWebView2*);
  TESSARYN_WV2_METHOD(S, get_NewWindow, ICoreWebView2**);
  TESSARYN_WV2_METHOD(S, put_Handled, BOOL);
  TESSARYN_WV2_METHOD(S, get_Handled, BOOL*);
  TESSARYN_WV2_METHOD(S, get_IsUserInitiated, BOOL*);
  TESSARYN_WV2_METHOD(S, GetDeferral, ICoreWebView2Deferral**);
  TESSARYN_WV2_METHOD(S, get_WindowFeatures, ICoreWebView2WindowFeatures**);
};
struct ICoreWebView2NewWindowRequestedEventArgs {
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
};
// Three IUnknown slots plus eight of its own give 11.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2NewWindowRequestedEventArgsVtbl, 11);
TESSARYN_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, put_Handled, 6);

// ---- ICoreWebView2WebResourceRequestedEventArgs: slots 3-7 ----
struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
  using S = ICoreWebView2WebResourceRequestedEventArgs;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_Request, ICoreWebView2WebResourceRequest**);
  TESSARYN_WV2_METHOD(S, get_Response, ICoreWebView2WebResourceResponse**);
  // Takes a response created through the environment's CreateWebResourceResponse.
  TESSARYN_WV2_METHOD(S, put_Response, ICoreWebView2WebResourceResponse*);
  TESSARYN_WV2_METHOD(S, GetDeferral, ICoreWebView2Deferral**);
  TESSARYN_WV2_METHOD(S, get_ResourceContext, WebResourceContext*);
};
struct ICoreWebView2WebResourceRequestedEventArgs {
  const ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
};
// Three IUnknown slots plus five of its own give 8.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2WebResourceRequestedEventArgsVtbl, 8);
TESSARYN_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Request, 3);
TESSARYN_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, put_Response, 5);

// ---- ICoreWebView2WebResourceRequest: slots 3-9 ----
struct ICoreWebView2WebResourceRequestVtbl {
  using S = ICoreWebView2WebResourceRequest;
  TESSARYN_WV2_UNKNOWN(S);
  // An out string, freed by the caller with CoTaskMemFree.
  TESSARYN_WV2_METHOD(S, get_Uri, LPWSTR*);
  TESSARYN_WV2_METHOD(S, put_Uri, LPCWSTR);
  TESSARYN_WV2_METHOD(S, get_Method, LPWSTR*);
  TESSARYN_WV2_METHOD(S, put_Method, LPCWSTR);
  TESSARYN_WV2_METHOD(S, get_Content, IStream**);
  TESSARYN_WV2_METHOD(S, put_Content, IStream*);
  TESSARYN_WV2_METHOD(S, get_Headers, ICoreWebView2HttpRequestHeaders**);
};
struct ICoreWebView2WebResourceRequest {
  const ICoreWebView2WebResourceRequestVtbl* lpVtbl;
};
// Three IUnknown slots plus seven of its own give 10.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2WebResourceRequestVtbl, 10);
TESSARYN_WV2_SLOT(ICoreWebView2WebResourceRequestVtbl, get_Uri, 3);

// ---- ICoreWebView2WebResourceResponse: slots 3-9 ----
struct ICoreWebView2WebResourceResponseVtbl {
  using S = ICoreWebView2WebResourceResponse;
  TESSARYN_WV2_UNKNOWN(S);
  TESSARYN_WV2_METHOD(S, get_Content, IStream**);
  TESSARYN_WV2_METHOD(S, put_Content, IStream*);
  TESSARYN_WV2_METHOD(S, get_Headers, ICoreWebView2HttpResponseHeaders**);
  TESSARYN_WV2_METHOD(S, get_StatusCode, int*);
  TESSARYN_WV2_METHOD(S, put_StatusCode, int);
  TESSARYN_WV2_METHOD(S, get_ReasonPhrase, LPWSTR*);
  TESSARYN_WV2_METHOD(S, put_ReasonPhrase, LPCWSTR);
};
struct ICoreWebView2WebResourceResponse {
  const ICoreWebView2WebResourceResponseVtbl* lpVtbl;
};
// Only the size is checked; no slot of this table is called directly.
TESSARYN_WV2_SLOT_COUNT(ICoreWebView2WebResourceResponseVtbl, 10);

// ---- handlers we implement: IUnknown plus Invoke at slot 3 ----
#define TESSARYN_WV2_HANDLER(Name, First, Second)        \
  struct Name##Vtbl {                                   \
    using S = Name;                                     \
    using First_argument = First;                       \
    using Second_argument = Second;                     \
    TESSARYN_WV2_UNKNOWN(S);                            \
    TESSARYN_WV2_METHOD(S, Invoke, First, Second);      \
  };                                                    \
  struct Name {                                         \
    const Name##Vtbl* lpVtbl;                           \
  };                                                    \
  TESSARYN_WV2_SLOT_COUNT(Name##Vtbl, 4);               \
  TESSARYN_WV2_SLOT(Name##Vtbl, Invoke, 3)

// The environment handler gets the creation's HRESULT and the new environment; the environment is
// borrowed, so it must be kept with Ref::share.
TESSARYN_WV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*);
// Same pattern for the controller: a status and a borrowed controller.
TESSARYN_WV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*);
// Event handlers receive the sending ICoreWebView2 and a borrowed argument object, which is valid
// only during Invoke.
TESSARYN_WV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                     ICoreWebView2WebMessageReceivedEventArgs*);
// The navigation-starting handler also serves add_FrameNavigationStarting, since both slots take
// this type.
TESSARYN_WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                     ICoreWebView2NavigationStartingEventArgs*);
TESSARYN_WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2NewWindowRequestedEventArgs*);
// The last handler, for add_WebResourceRequested at slot 55.
TESSARYN_WV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2WebResourceRequestedEventArgs*);

#undef TESSARYN_WV2_HANDLER
#undef TESSARYN_WV2_SLOT
#undef TESSARYN_WV2_SLOT_COUNT
#undef TESSARYN_WV2_METHOD
#undef TESSARYN_WV2_UNKNOWN

// ---- interface identifiers ----
template <class Interface>
inline constexpr GUID iid_of{};
// Each specialization gives one interface's identifier. Callback::query_interface compares against
// iid_of<Interface>, so a handler answers for its own interface only.
template <>
inline constexpr GUID iid_of<ICoreWebView2Environment>{
    0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
template <>
inline constexpr GUID iid_of<ICoreWebView2Controller>{
    0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
template <>
inline constexpr GUID iid_of<ICoreWebView2>{
    0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
template <>
inline constexpr GUID iid_of<ICoreWebView2Settings>{
    0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
// Handler identifiers are the ones most needed, because the runtime queries the handler objects we
// pass it.
template <>
inline constexpr GUID iid_of<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>{
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
template <>
inline constexpr GUID iid_of<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>{
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
template <>
inline constexpr GUID iid_of<ICoreWebView2WebMessageReceivedEventHandler>{
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
template <>
inline constexpr GUID iid_of<ICoreWebView2NavigationStartingEventHandler>{
    0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
template <>
inline constexpr GUID iid_of<ICoreWebView2NewWindowRequestedEventHandler>{
    0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
template <>
inline constexpr GUID iid_of<ICoreWebView2WebResourceRequestedEventHandler>{
    0xAB00B74C, 0x15F1, 0x4646, {0x80, 0xE8, 0xE7, 0x63, 0x41, 0xD2, 0x5D, 0x71}};

// ---- calling and holding ----

// object->lpVtbl->method(object, arguments...)
template <class Interface, class Method, class... Arguments>
HRESULT call(Interface* object, Method method, Arguments&&... arguments) {
  // method is a pointer to a function-pointer field of the table. With call(settings,
  // &ICoreWebView2SettingsVtbl::put_IsScriptEnabled, TRUE), the field is read and called with
  // settings as the first argument, and TRUE is converted to the slot's BOOL parameter.
  return (object->lpVtbl->*method)(object, std::forward<Arguments>(arguments)...);
}

// One reference to an interface, released on destruction.
template <class Interface>
class Ref {
 public:
  // Empty; put() fills it through an out parameter.
  Ref() = default;
  // Takes over a reference the caller owns (an out parameter).
  static Ref adopt(Interface* object) {
    Ref ref;
    // No AddRef: the reference the callee already added is taken over as it is.
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own (a borrowed parameter).
  static Ref share(Interface* object) {
    // AddRef comes first, then adopt, so the new Ref owns a reference of its own alongside the
    // lender's. Null stays null.
    if (object != nullptr) object->lpVtbl->AddRef(object);
    return adopt(object);
  }
  // Each copy adds its own reference, so every Ref releases exactly once.
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) object_->lpVtbl->AddRef(object_);
  }
  // Moving leaves the source null, so only one Ref still releases the object.
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The parameter is a copy or a move of the right side; after the swap, the old object is
  // released when the parameter dies. Assigning a Ref to itself therefore adds one reference and
  // drops one.
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    // The member is cleared before Release, so code reached from Release sees an empty Ref.
    if (Interface* object = std::exchange(object_, nullptr)) object->lpVtbl->Release(object);
  }
  Interface* get() const { return object_; }
  // Clears any held reference first, so passing put() to a slot that writes an out interface never
  // overwrites and leaks the previous one.
  Interface** put() {
    reset();
    return &object_;
  }
  // explicit keeps a Ref from turning into an integer or a bool by accident.
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Interface* object_ = nullptr;
};

// IUnknown's identifier, which every COM object must answer in QueryInterface.
inline constexpr GUID iid_unknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A handler object of ours: answers IUnknown and the handler's own identifier, and runs a
// function on Invoke. Created holding one reference for the caller.
template <class Interface>
class Callback {
  using Vtbl = std::remove_cvref_t<decltype(*std::declval<Interface&>().lpVtbl)>;
  using First = typename Vtbl::First_argument;
  using Second = typename Vtbl::Second_argument;

 public:
  using Function = std::function<HRESULT(First, Second)>;

  // The new object starts with one reference, which the returned Ref adopts. The object lives
  // until the last Release, whether that comes from the runtime or from the Ref.
  static Ref<Interface> make(Function function) {
    auto* callback = new Callback(std::move(function));
    return Ref<Interface>::adopt(&callback->interface_);
  }

 private:
  // Points interface_ at the shared static table, so every Callback of one Interface uses the same
  // slots.
  explicit Callback(Function function) : interface_{&table}, function_(std::move(function)) {}

  // interface_ is the first member: the pointer handed out is the object's own address.
  static Callback* self(Interface* object) { return reinterpret_cast<Callback*>(object); }

  static HRESULT STDMETHODCALLTYPE query_interface(Interface* object, REFIID iid, void** out) {
    // A null out pointer cannot receive the result, so the query fails before anything is counted.
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, iid_unknown) || IsEqualGUID(iid, iid_of<Interface>)) {
      // A successful query hands out a new reference, which the caller must release.
      add_ref(object);
      *out = object;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Atomic, so AddRef and Release from different threads cannot lose a count.
  static ULONG STDMETHODCALLTYPE add_ref(Interface* object) { return ++self(object)->references_; }
  static ULONG STDMETHODCALLTYPE release(Interface* object) {
    const ULONG left = --self(object)->references_;
    // left is read before delete, so the return does not touch the freed object.
    if (left == 0) delete self(object);
    return left;
  }
  // Nothing may unwind into the runtime's frames.
  static HRESULT STDMETHODCALLTYPE invoke(Interface* object, First first, Second second) {
    try {
      // The function's HRESULT goes back to the runtime unchanged; a std::exception from it is
      // turned into E_FAIL.
      return self(object)->function_(first, second);
    } catch (const std::exception&) {
      return E_FAIL;
    }
  }

  // Entry order matches the Vtbl: the three IUnknown slots, then Invoke at slot 3, as the handler
  // macro's asserts fix.
  static constexpr Vtbl table{&query_interface, &add_ref, &release, &invoke};

  // Must stay first, so self() can convert the interface pointer back to the Callback.
  Interface interface_;
  // Starts at 1 for the reference that make hands to its caller.
  std::atomic<ULONG> references_ = 1;
  // Called on every Invoke; its parameter types come from the Vtbl's recorded First_argument and
  // Second_argument.
  Function function_;
};

}  // namespace tessaryn::webview2
