// The screenshots program's registry: one entry per window, dialog and tray menu, each a name
// (the picture's file name without ".png") and a function that builds what is photographed, with
// fakes and sample data. The program (screenshots_main.cpp) shows each one, grabs it
// (QWidget::grab) and writes the PNG; scripts/screenshots checks every picture.
//
// An entry is a file of this folder (every .cpp here belongs to the program) with, for example:
//
//   NIMBORA_SCREENSHOT(main_window_folders) {
//       auto core = std::make_shared<FakeCore>();
//       auto window = std::make_shared<MainWindow>(*core, ...);
//       return Screenshot{window.get(), std::make_shared<std::tuple<...>>(window, core)};
//   }
//
// Message boxes go through messageBoxShot, which builds them with the prompts' own builder.
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "gui/shell/UserPrompts.h"

namespace nimbora::test {

struct Screenshot {
    // What is photographed; a QMenu is opened as a pop-up. Alive while `owner` is.
    QWidget* widget = nullptr;
    // Keeps the widget, its controller and their fakes alive until the picture is taken.
    std::shared_ptr<void> owner;

    // A widget that owns everything else it needs.
    static Screenshot of(std::unique_ptr<QWidget> widget);
};

// The box of `request`, built by buildMessageBox.
Screenshot messageBoxShot(const MessageRequest& request);

using ScreenshotMaker = Screenshot (*)();

// Adds an entry; a name registered twice stops the program.
bool registerScreenshot(const char* name, ScreenshotMaker make);
// Every entry, by name.
const std::map<std::string, ScreenshotMaker>& screenshots();

}  // namespace nimbora::test

#define NIMBORA_SCREENSHOT(name)                                               \
    static ::nimbora::test::Screenshot nimboraScreenshot_##name();             \
    [[maybe_unused]] static const bool nimboraScreenshotRegistered_##name =    \
        ::nimbora::test::registerScreenshot(#name, &nimboraScreenshot_##name); \
    static ::nimbora::test::Screenshot nimboraScreenshot_##name()
