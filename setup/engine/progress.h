// The build step, its failure sentences and the staged progress of one run
// of the work (install and build).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "setup/engine/child.h"
#include "setup/engine/paths.h"

namespace talvo::setup {

// The kit's build script, and it as an unstarted step.
std::string buildScript(const Paths& paths);
std::shared_ptr<Step> buildStep(const Paths& paths);

// The sentence for a non-zero exit status of the build script.
std::string buildFailure(int status);
// The same followed by the script's last line (withLastLine), except for a
// script that was cancelled.
std::string buildFailure(int status, const std::string& lastLine);

// Times are seconds on one wall-clock base.
double nowSeconds();

struct SetupProgress {
  enum class Stage { install, lift, compile, finish, done };
  static constexpr std::array<Stage, 5> allStages = {Stage::install, Stage::lift, Stage::compile, Stage::finish,
                                                     Stage::done};
  static constexpr double liftCap = 0.19;
  static constexpr double liftSlowdown = 5;
  // The part of the bar a stage covers; done covers nothing.
  static std::pair<double, double> span(Stage stage);
  static const char* stageName(Stage stage);

  Stage stage = Stage::install;
  double fraction = 0;
  bool determinate = false;
  std::string status;
  double liftEstimate = 60;
  std::optional<double> liftStart;
  std::optional<double> stoppedAt;
  double floor = 0;
  int64_t compileTotal = 0;
  int64_t compileDone = 0;
  int64_t installSteps = 0;

  explicit SetupProgress(bool installing, double liftEstimate = 60, double floor = 0);

  void read(const std::string& line, double t);
  void read(const std::string& line) { read(line, nowSeconds()); }
  double liftEstimated(double t) const;
  double display(double t) const;
  int percent(double t) const;
  bool active(double t) const;
  void stop(double t);
  void verified();

  bool operator==(const SetupProgress&) const = default;

 private:
  void advance(Stage stage, double x);
};

// The mean lift time of the earlier builds' logs, 60 seconds without any.
double measuredLiftEstimate(const Paths& paths);

}  // namespace talvo::setup
