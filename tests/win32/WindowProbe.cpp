// Looks into the running Windows program from outside, for the Windows
// stage of the test script, which gives the real input with xdotool:
//
//   window_probe button <ms>    waits until the main window's Update button is
//                               enabled; prints its centre in screen pixels
//   window_probe box <ms>       waits for a box over the main window; prints
//                               "caption: text" and presses its OK
//   window_probe about <ms>     chooses the system menu's About command, waits
//                               for the box, prints "caption: text", closes it
//   window_probe gone <ms>      waits until the main window has ended
//   window_probe taskbar <ms>   tells the main window its taskbar button
//                               exists, as the shell does once it has made it
//                               (wine's shell may never say so)
//   window_probe controls <ms>  prints the main window's controls in tab
//                               order (the order the dialog manager walks,
//                               GW_HWNDNEXT), one a line: class, number,
//                               "tabstop" or "-", text
//   window_probe focus <ms> <n> waits until control <n> has the keyboard
//                               focus; prints the number of the control
//                               that has it
//   window_probe close <ms>     closes the main window (its close box) and
//                               waits until it has ended
//   window_probe texts <ms>     waits until the main window shows a device;
//                               prints the screen's DPI, the window's client
//                               size and, for every label, field, button and
//                               group box, whether its text fits; exit 1
//                               when one is clipped
//   window_probe shot <ms> <folder>
//                               waits until the main window shows a device;
//                               writes the window as the screen shows it to
//                               <folder>/window.bmp and the room of each
//                               text, in black and white for OCR, to
//                               <folder>/text-<n>.bmp; prints
//                               "text-<n>.bmp<TAB><text>" for each
//
// Every wait is bounded by <ms>; exit 2 when it runs out. The probe is DPI
// aware itself, so it reads the window in the screen's real pixels.

#include "win32/Resource.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

constexpr const char* MAIN_CAPTION = "Kestrel Update";
constexpr const char* DIALOG_CLASS = "#32770";
constexpr auto POLL = std::chrono::milliseconds{50};

template <typename Predicate> bool WaitFor(std::chrono::milliseconds timeout, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL);
    }
    return true;
}

std::string WindowText(HWND hWnd)
{
    char text[512]{};
    ::GetWindowTextA(hWnd, text, sizeof text);
    return text;
}

// The main window once it is whole. The dialog manager makes the dialog
// first and its controls after, and the window can be found in between: it
// counts only once it is visible with its Update button. Null until then,
// and again once it has gone, so every wait asks anew.
HWND FindMain()
{
    const HWND hMain = ::FindWindowA(DIALOG_CLASS, MAIN_CAPTION);
    return hMain != nullptr && ::IsWindowVisible(hMain) && ::GetDlgItem(hMain, IDC_UPDATE) != nullptr
               ? hMain
               : nullptr;
}

// The box the update ends with: a dialog owned by the main window.
HWND FindBox(HWND hMain)
{
    for (HWND hWnd = ::FindWindowExA(nullptr, nullptr, DIALOG_CLASS, nullptr); hWnd != nullptr;
         hWnd = ::FindWindowExA(nullptr, hWnd, DIALOG_CLASS, nullptr)) {
        if (hWnd != hMain && ::GetWindow(hWnd, GW_OWNER) == hMain && ::IsWindowVisible(hWnd)) {
            return hWnd;
        }
    }
    return nullptr;
}

// A box's text: its static controls' text, the icon's left out.
std::string BoxText(HWND hBox)
{
    std::string text;
    for (HWND hChild = ::FindWindowExA(hBox, nullptr, "Static", nullptr); hChild != nullptr;
         hChild = ::FindWindowExA(hBox, hChild, "Static", nullptr)) {
        if ((::GetWindowLongA(hChild, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
            text += WindowText(hChild);
        }
    }
    return text;
}

// Handles that end with their owner.
struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
struct ModuleFreer {
    void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};
struct GdiDeleter {
    void operator()(HGDIOBJ object) const noexcept { ::DeleteObject(object); }
};
struct DcDeleter {
    void operator()(HDC hDC) const noexcept { ::DeleteDC(hDC); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiDeleter>;
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiDeleter>;
using UniqueBrush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiDeleter>;
using UniqueDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

// A window's DC, released with it.
class CWindowDc {
public:
    explicit CWindowDc(HWND hWnd) : m_hWnd(hWnd), m_hDC(::GetDC(hWnd)) {}
    ~CWindowDc()
    {
        if (m_hDC != nullptr) {
            ::ReleaseDC(m_hWnd, m_hDC);
        }
    }
    CWindowDc(const CWindowDc&) = delete;
    CWindowDc& operator=(const CWindowDc&) = delete;
    HDC Get() const noexcept { return m_hDC; }

private:
    HWND m_hWnd;
    HDC m_hDC;
};

// A font selected into a DC while it lives.
class CSelectFont {
public:
    CSelectFont(HDC hDC, HFONT hFont) : m_hDC(hDC), m_hOld(::SelectObject(hDC, hFont)) {}
    ~CSelectFont() { ::SelectObject(m_hDC, m_hOld); }
    CSelectFont(const CSelectFont&) = delete;
    CSelectFont& operator=(const CSelectFont&) = delete;

private:
    HDC m_hDC;
    HGDIOBJ m_hOld;
};

// A control's text. GetWindowText reads only the caption the system keeps,
// which an edit control of another process does not have.
std::string ControlText(HWND hWnd)
{
    char text[512]{};
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutA(hWnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                          5000, &copied);
    return text;
}

// The font a dialog template asks for: the font the system made for the
// dialog's controls. (A control's WM_GETFONT handle means nothing in
// another process.)
struct TemplateFont {
    int nPointSize = 0;
    int nWeight = 0;
    bool bItalic = false;
    BYTE charset = DEFAULT_CHARSET;
    bool bShellFont = false;
    std::wstring face;
    SIZE sizeDialog{};  // the template's size in dialog units
};

// Reads DLGTEMPLATEEX: header, menu, class, title, then the font.
std::optional<TemplateFont> ReadTemplateFont(const void* data, std::size_t size)
{
    const auto* words = static_cast<const WORD*>(data);
    const std::size_t count = size / sizeof(WORD);
    std::size_t at = 13;  // dlgVer, signature, helpID, exStyle, style, cDlgItems, x, y, cx, cy
    if (count < at || words[0] != 1 || words[1] != 0xFFFF) {
        return std::nullopt;
    }
    DWORD style = 0;
    std::memcpy(&style, words + 6, sizeof style);
    TemplateFont font;
    font.sizeDialog = {static_cast<SHORT>(words[11]), static_cast<SHORT>(words[12])};
    const auto skipStringOrOrdinal = [&] {
        if (at >= count) {
            return false;
        }
        if (words[at] == 0xFFFF) {
            at += 2;
        } else {
            while (at < count && words[at] != 0) {
                ++at;
            }
            ++at;
        }
        return at <= count;
    };
    if (!skipStringOrOrdinal() || !skipStringOrOrdinal() || !skipStringOrOrdinal() ||
        (style & DS_SETFONT) == 0 || at + 3 > count) {
        return std::nullopt;
    }
    font.nPointSize = words[at];
    font.nWeight = words[at + 1];
    font.bItalic = (words[at + 2] & 0xFF) != 0;
    font.charset = static_cast<BYTE>(words[at + 2] >> 8);
    for (at += 3; at < count && words[at] != 0; ++at) {
        font.face.push_back(static_cast<wchar_t>(words[at]));
    }
    font.bShellFont = (style & DS_SHELLFONT) == DS_SHELLFONT;
    return font;
}

// The main window's template, from the program that runs the window.
std::optional<TemplateFont> MainTemplateFont(HWND hMain)
{
    DWORD processId = 0;
    ::GetWindowThreadProcessId(hMain, &processId);
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    char path[MAX_PATH]{};
    DWORD length = sizeof path;
    if (!process || !::QueryFullProcessImageNameA(process.get(), 0, path, &length)) {
        return std::nullopt;
    }
    const UniqueModule module(
        ::LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    HRSRC resource =
        module ? ::FindResourceA(module.get(), MAKEINTRESOURCEA(IDD_UPDATE_DIALOG), MAKEINTRESOURCEA(5))
               : nullptr;
    HGLOBAL loaded = resource != nullptr ? ::LoadResource(module.get(), resource) : nullptr;
    const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (data == nullptr) {
        return std::nullopt;
    }
    return ReadTemplateFont(data, ::SizeofResource(module.get(), resource));
}

// The template's font as the dialog manager makes it at `dpi`: the shell
// font's face stands for the system's dialog font.
UniqueFont CreateDialogFont(const TemplateFont& font, int dpi)
{
    std::wstring face = font.face;
    if (font.bShellFont && face == L"MS Shell Dlg") {
        face = L"MS Shell Dlg 2";
    }
    return UniqueFont(::CreateFontW(-::MulDiv(font.nPointSize, dpi, 72), 0, 0, 0, font.nWeight,
                                    font.bItalic ? TRUE : FALSE, FALSE, FALSE, font.charset,
                                    OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                    DEFAULT_PITCH | FF_DONTCARE, face.c_str()));
}

// Dialog base units of the font selected into `hDC`, as the dialog manager
// computes them: the average width of the 52 letters, the cell's height.
SIZE BaseUnits(HDC hDC)
{
    static constexpr const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE letters{};
    ::GetTextExtentPoint32A(hDC, LETTERS, 52, &letters);
    TEXTMETRICA metrics{};
    ::GetTextMetricsA(hDC, &metrics);
    return {(letters.cx / 26 + 1) / 2, metrics.tmHeight};
}

int ScreenDpi()
{
    CWindowDc screen(nullptr);
    return ::GetDeviceCaps(screen.Get(), LOGPIXELSY);
}

// A text of the window and the room its control draws it in, in the
// control's client coordinates.
struct ShownText {
    const char* kind;
    std::string text;
    HWND hControl;
    RECT room;
};

// Every label, field, button and group box of the main window with its text,
// for the dialog's font with `metrics`.
std::vector<ShownText> ShownTexts(HWND hMain, const TEXTMETRICA& metrics)
{
    // A button's frame: about a character's width on either side, its 3-D
    // edges above and below; a group box's lines: those edges.
    const LONG frame = metrics.tmAveCharWidth;
    const LONG edge = 2 * ::GetSystemMetrics(SM_CYEDGE);
    std::vector<ShownText> texts;
    for (HWND hChild = ::GetWindow(hMain, GW_CHILD); hChild != nullptr;
         hChild = ::GetWindow(hChild, GW_HWNDNEXT)) {
        char className[64]{};
        ::GetClassNameA(hChild, className, sizeof className);
        const LONG style = ::GetWindowLongA(hChild, GWL_STYLE);
        RECT rc{};
        ::GetClientRect(hChild, &rc);
        const char* kind = nullptr;
        if (_stricmp(className, "Static") == 0 && (style & SS_TYPEMASK) != SS_ICON) {
            kind = "label";
        } else if (_stricmp(className, "Edit") == 0) {
            // The formatting rectangle: where the control draws its text.
            kind = "field";
            ::SendMessageA(hChild, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rc));
        } else if (_stricmp(className, "Button") == 0 && (style & BS_TYPEMASK) == BS_GROUPBOX) {
            // The title, on the frame's top line, between its sides.
            kind = "group";
            rc = {rc.left + edge, rc.top, rc.right - edge,
                  std::min(rc.bottom, rc.top + metrics.tmHeight * 3 / 2)};
        } else if (_stricmp(className, "Button") == 0) {
            kind = "button";
            rc = {rc.left + frame, rc.top + edge, rc.right - frame, rc.bottom - edge};
        }
        if (kind != nullptr) {
            texts.push_back({kind, ControlText(hChild), hChild, rc});
        }
    }
    return texts;
}

// The dialog's font at the screen's DPI, selected into a screen DC.
class CDialogFontDc {
public:
    CDialogFontDc(const TemplateFont& font, int dpi)
        : m_hFont(CreateDialogFont(font, dpi)), m_screen(nullptr), m_select(m_screen.Get(), m_hFont.get())
    {
        ::GetTextMetricsA(m_screen.Get(), &m_metrics);
    }
    HDC Get() const noexcept { return m_screen.Get(); }
    const TEXTMETRICA& Metrics() const noexcept { return m_metrics; }

private:
    UniqueFont m_hFont;
    CWindowDc m_screen;
    CSelectFont m_select;
    TEXTMETRICA m_metrics{};
};

// Every text of the main window against its room; 0 when all fit.
int CheckTexts(HWND hMain)
{
    const std::optional<TemplateFont> font = MainTemplateFont(hMain);
    if (!font) {
        std::fprintf(stderr, "cannot read the window's template\n");
        return 2;
    }
    const int dpi = ScreenDpi();
    const CDialogFontDc dc(*font, dpi);
    const TEXTMETRICA& metrics = dc.Metrics();

    RECT client{};
    ::GetClientRect(hMain, &client);
    const SIZE base = BaseUnits(dc.Get());
    std::printf("dpi %d\nclient %ld %ld\nbase %ld %ld\n", dpi, client.right, client.bottom, base.cx, base.cy);
    // The window is as large as its template in this font's units, else the
    // font measured here is not the one the dialog was made with.
    if (client.right != ::MulDiv(font->sizeDialog.cx, base.cx, 4) ||
        client.bottom != ::MulDiv(font->sizeDialog.cy, base.cy, 8)) {
        std::printf("font mismatch: the template in these units is %d x %d\n",
                    ::MulDiv(font->sizeDialog.cx, base.cx, 4), ::MulDiv(font->sizeDialog.cy, base.cy, 8));
        return 1;
    }
    int clipped = 0;
    for (const ShownText& shown : ShownTexts(hMain, metrics)) {
        SIZE need{};
        ::GetTextExtentPoint32A(dc.Get(), shown.text.c_str(), static_cast<int>(shown.text.size()), &need);
        const LONG roomWidth = shown.room.right - shown.room.left;
        const LONG roomHeight = shown.room.bottom - shown.room.top;
        const bool bFits = need.cx <= roomWidth && metrics.tmHeight <= roomHeight;
        clipped += bFits ? 0 : 1;
        std::printf("%s %s \"%s\" needs %ld x %ld, has %ld x %ld\n", bFits ? "fits" : "clipped", shown.kind,
                    shown.text.c_str(), need.cx, metrics.tmHeight, roomWidth, roomHeight);
    }
    return clipped == 0 ? 0 : 1;
}

// How a picture is written: as the screen shows it, or in black and white
// for OCR (which reads the small letters of a dialog far better so).
enum class Colours { Screen, BlackAndWhite };

// Dark pixels black, light ones white; rows of BGR triplets.
void ToBlackAndWhite(std::vector<std::uint8_t>& pixels, std::size_t stride, int cx)
{
    constexpr unsigned LIGHT = 153;  // 60% of white
    for (std::size_t row = 0; row < pixels.size(); row += stride) {
        for (std::size_t at = row; at < row + static_cast<std::size_t>(cx) * 3; at += 3) {
            const unsigned luma = (pixels[at] * 114U + pixels[at + 1] * 587U + pixels[at + 2] * 299U) / 1000U;
            const std::uint8_t value = luma < LIGHT ? 0 : 255;
            pixels[at] = pixels[at + 1] = pixels[at + 2] = value;
        }
    }
}

// What the screen shows in `rc` (screen pixels), with a margin of `margin`
// pixels around it in the colour of its top-left pixel (OCR reads a text
// better with some room around it), as a 24-bit BMP file.
bool WriteScreenBitmap(const RECT& rc, int margin, Colours colours, const std::string& path)
{
    const int cx = static_cast<int>(rc.right - rc.left) + 2 * margin;
    const int cy = static_cast<int>(rc.bottom - rc.top) + 2 * margin;
    if (cx <= 0 || cy <= 0) {
        return false;
    }
    const CWindowDc screen(nullptr);
    const UniqueDc memory(::CreateCompatibleDC(screen.Get()));
    const UniqueBitmap bitmap(::CreateCompatibleBitmap(screen.Get(), cx, cy));
    if (!memory || !bitmap) {
        return false;
    }
    const HGDIOBJ old = ::SelectObject(memory.get(), bitmap.get());
    const UniqueBrush background(::CreateSolidBrush(::GetPixel(screen.Get(), rc.left, rc.top)));
    const RECT all{0, 0, cx, cy};
    ::FillRect(memory.get(), &all, background.get());
    const bool bCopied = ::BitBlt(memory.get(), margin, margin, cx - 2 * margin, cy - 2 * margin,
                                  screen.Get(), rc.left, rc.top, SRCCOPY) != FALSE;
    ::SelectObject(memory.get(), old);

    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = cx;
    info.biHeight = cy;  // bottom-up, as a BMP file stores its rows
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const std::size_t stride = (static_cast<std::size_t>(cx) * 3 + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(cy));
    if (!bCopied || ::GetDIBits(memory.get(), bitmap.get(), 0, static_cast<UINT>(cy), pixels.data(),
                                reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) != cy) {
        return false;
    }
    if (colours == Colours::BlackAndWhite) {
        ToBlackAndWhite(pixels, stride, cx);
    }
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(path.c_str(), "wb"),
                                                                 &std::fclose);
    return out && std::fwrite(&file, sizeof file, 1, out.get()) == 1 &&
           std::fwrite(&info, sizeof info, 1, out.get()) == 1 &&
           std::fwrite(pixels.data(), 1, pixels.size(), out.get()) == pixels.size();
}

// The whole window, frame included, to <folder>/window.bmp, and each text's
// room in black and white to <folder>/text-<n>.bmp; prints
// "text-<n>.bmp<TAB><text>" for each.
int WriteScreenshots(HWND hMain, const std::string& folder)
{
    const std::optional<TemplateFont> font = MainTemplateFont(hMain);
    if (!font) {
        std::fprintf(stderr, "cannot read the window's template\n");
        return 2;
    }
    const CDialogFontDc dc(*font, ScreenDpi());
    // The focus goes to the Update button, so that no caret blinks in a
    // field. The second message returns once the window is waiting again,
    // with the change drawn.
    DWORD_PTR result = 0;
    ::SendMessageTimeoutA(hMain, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(::GetDlgItem(hMain, IDC_UPDATE)),
                          TRUE, SMTO_ABORTIFHUNG, 5000, &result);
    ::SendMessageTimeoutA(hMain, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    RECT rc{};
    ::GetWindowRect(hMain, &rc);
    if (!WriteScreenBitmap(rc, 0, Colours::Screen, folder + "/window.bmp")) {
        std::fprintf(stderr, "no screenshot written to %s\n", folder.c_str());
        return 1;
    }
    int n = 0;
    for (const ShownText& shown : ShownTexts(hMain, dc.Metrics())) {
        RECT room = shown.room;
        ::MapWindowPoints(shown.hControl, nullptr, reinterpret_cast<POINT*>(&room), 2);
        const std::string name = "text-" + std::to_string(++n) + ".bmp";
        if (!WriteScreenBitmap(room, dc.Metrics().tmHeight / 2, Colours::BlackAndWhite,
                               folder + "/" + name)) {
            std::fprintf(stderr, "no screenshot written to %s\n", name.c_str());
            return 1;
        }
        std::printf("%s\t%s\n", name.c_str(), shown.text.c_str());
    }
    return 0;
}

void PrintControls(HWND hMain)
{
    for (HWND hChild = ::GetWindow(hMain, GW_CHILD); hChild != nullptr;
         hChild = ::GetWindow(hChild, GW_HWNDNEXT)) {
        char className[64]{};
        ::GetClassNameA(hChild, className, sizeof className);
        const bool bTabStop = (::GetWindowLongA(hChild, GWL_STYLE) & WS_TABSTOP) != 0;
        std::printf("%s\t%d\t%s\t%s\n", className, ::GetDlgCtrlID(hChild), bTabStop ? "tabstop" : "-",
                    WindowText(hChild).c_str());
    }
}

// The main window's control with the keyboard focus (the focus belongs to
// the window's thread, so it is asked there), or none.
HWND FocusedControl(HWND hMain)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(hMain, nullptr), &info)) {
        return nullptr;
    }
    return info.hwndFocus != nullptr && ::GetParent(info.hwndFocus) == hMain ? info.hwndFocus : nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // Commands with a third argument.
    const bool bThird =
        argc == 4 && (std::strcmp(argv[1], "shot") == 0 || std::strcmp(argv[1], "focus") == 0);
    if (argc != 3 && !bThird) {
        std::fprintf(stderr, "usage: window_probe button|box|about|gone|close|texts|taskbar|controls <ms>, "
                             "window_probe shot <ms> <folder>, window_probe focus <ms> <n>\n");
        return 2;
    }
    if (::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) == FALSE) {
        ::SetProcessDPIAware();
    }
    const std::string command = argv[1];
    const std::chrono::milliseconds timeout{std::strtol(argv[2], nullptr, 10)};

    const auto gone = [&] {
        return WaitFor(timeout, [] { return ::FindWindowA(DIALOG_CLASS, MAIN_CAPTION) == nullptr; }) ? 0 : 2;
    };
    if (command == "gone") {
        return gone();
    }
    HWND hMain = nullptr;
    const bool bFound = WaitFor(timeout, [&] { return (hMain = FindMain()) != nullptr; });
    if (command == "close") {
        if (bFound) {
            ::PostMessageA(hMain, WM_CLOSE, 0, 0);
        }
        return gone();
    }
    if (!bFound) {
        std::fprintf(stderr, "no window \"%s\"\n", MAIN_CAPTION);
        return 2;
    }

    if (command == "button" || command == "texts" || command == "shot") {
        // Update is enabled once a device is shown.
        if (!WaitFor(timeout, [&] { return ::IsWindowEnabled(::GetDlgItem(hMain, IDC_UPDATE)) != FALSE; })) {
            std::fprintf(stderr, "Update stayed disabled\n");
            return 2;
        }
    }
    if (command == "taskbar") {
        const UINT nButtonCreated = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
        DWORD_PTR result = 0;
        const bool bHandled = ::SendMessageTimeoutA(hMain, nButtonCreated, 0, 0, SMTO_ABORTIFHUNG,
                                                    static_cast<UINT>(timeout.count()), &result) != 0;
        return bHandled ? 0 : 2;
    }
    if (command == "controls") {
        PrintControls(hMain);
        return 0;
    }
    if (command == "focus") {
        const int nWanted = static_cast<int>(std::strtol(argv[3], nullptr, 10));
        int nFocus = 0;
        const bool bReached = WaitFor(timeout, [&] {
            const HWND hFocus = FocusedControl(hMain);
            nFocus = hFocus != nullptr ? ::GetDlgCtrlID(hFocus) : 0;
            return nFocus == nWanted;
        });
        std::printf("%d\n", nFocus);
        return bReached ? 0 : 2;
    }
    if (command == "texts") {
        return CheckTexts(hMain);
    }
    if (command == "shot") {
        return WriteScreenshots(hMain, argv[3]);
    }
    if (command == "button") {
        const HWND hButton = ::GetDlgItem(hMain, IDC_UPDATE);
        RECT rc{};
        ::GetWindowRect(hButton, &rc);
        std::printf("%ld %ld\n", (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
        return 0;
    }
    if (command == "about") {
        ::PostMessageA(hMain, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    }
    if (command == "box" || command == "about") {
        HWND hBox = nullptr;
        if (!WaitFor(timeout, [&] { return (hBox = FindBox(hMain)) != nullptr; })) {
            std::fprintf(stderr, "no box\n");
            return 2;
        }
        std::printf("%s: %s\n", WindowText(hBox).c_str(), BoxText(hBox).c_str());
        std::fflush(stdout);
        ::PostMessageA(hBox, WM_COMMAND, IDOK, 0);
        return 0;
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
