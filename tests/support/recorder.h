#pragma once

// A reporter for tests: it keeps what a front end would show.

#include <string>
#include <vector>

#include "rename.h"

namespace quorvane::test {

class Recorder : public Reporter {
  public:
    void ShowMessage(Outcome outcome, const std::string& text) override {
        outcomes.push_back(outcome);
        texts.push_back(text);
    }
    void ShowNote(const std::string& text) override { notes.push_back(text); }
    std::vector<Outcome> outcomes;
    std::vector<std::string> texts;
    std::vector<std::string> notes;
};

}  // namespace quorvane::test
