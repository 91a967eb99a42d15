#pragma once

// The main window as it is designed, written out here on its own so that a wrong form
// description, or a front end that maps it wrongly, makes the tests fail. Texts are UTF-8.

namespace quorvane::test::designed {

constexpr const char* kFormName = "Form1";
constexpr const char* kCaption = "Quorvane(Quorvane)";
constexpr const char* kTitle = "Quorvane";
constexpr int kLeft = 267, kTop = 191, kClientWidth = 417, kClientHeight = 171;
constexpr unsigned kColor = 0xFFFFFF;  // white
constexpr const char* kFormFont = "MS Sans Serif";
constexpr int kFormFontHeight = -11;
constexpr const char* kControlFont = "宋体";
constexpr int kControlFontHeight = -12;
constexpr const char* kBrowseFilter = "War3Patch.MPQ|War3Patch.MPQ";
constexpr const char* kOkButtonText = "确定";
constexpr const char* kProgressText = "正在修改War3Patch.MPQ，请稍候……";
constexpr const char* kDefaultName = "当地局域网内的游戏 (%s)";

enum class Kind { Label, Edit, Button, OpenDialog };
enum class Click { None, Button1Click, Button2Click };

struct Control {
    const char* name;
    Kind kind;
    int left, top, width, height;
    const char* text;
    bool bold;
    int tabOrder;  // -1: not a tab stop
    Click onClick;
    bool autoSize = false;  // sized to its text from its top-left corner
};

// In the order of the form's fields.
constexpr Control kControls[] = {
    {"Label1", Kind::Label, 40, 24, 156, 12, "War3Patch.MPQ文件位置：", true, -1, Click::None,
     true},
    {"Edit1", Kind::Edit, 40, 40, 297, 20, "", false, 0, Click::None},
    {"Button1", Kind::Button, 336, 40, 41, 17, "浏览", true, 1, Click::Button1Click},
    {"OpenDialog1", Kind::OpenDialog, 0, 0, 0, 0, "", false, -1, Click::None},
    {"Label2", Kind::Label, 40, 64, 78, 12, "新游戏名字：", true, -1, Click::None, true},
    {"Edit2", Kind::Edit, 40, 80, 337, 20, kDefaultName, false, 2, Click::None},
    {"Button2", Kind::Button, 176, 120, 65, 25, "确定", true, 3, Click::Button2Click},
};

}  // namespace quorvane::test::designed
