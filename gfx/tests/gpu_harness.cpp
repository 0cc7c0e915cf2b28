/*
 * Runs GPU tests against a private X server and a software Vulkan driver, and turns validation
 * messages and SDL warnings into test failures. SetUp sets the environment before it starts SDL, a
 * test then calls Open for its window and device, and TearDown closes both before it reads the
 * validation log. SDL warnings reach TearDown through a static list, which SetUp empties first.
 * Free helpers run a Python script for reference values and measure memory growth.
 */
#include "gfx/tests/gpu_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvo::gfx::tests {

std::vector<std::string> GpuTest::sdl_messages;

std::string FfFormula(const std::string& args, const std::string& input) {
  std::string in_path = ::testing::TempDir() + "ff_formula_" + std::to_string(getpid()) + ".json";
  // The temporary stream closes at the end of this statement, so the whole input is on disk before
  // the shell opens it.
  std::ofstream(in_path) << input;
  std::string cmd = std::string(TALVO_PYTHON) + " " GFX_TESTS_DIR "/ff_formula.py " + args + " < " + in_path;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::remove(in_path.c_str());
  return out;
}

void UseLavapipeWithValidation(const std::string& log_path) {
  setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
  std::string dir = log_path + ".d";
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return;
  std::ofstream settings(dir + "/vk_layer_settings.txt");
  settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
           << "khronos_validation.report_flags = error,warn\n"
           << "khronos_validation.log_filename = " << log_path << "\n";
  // Closing flushes the settings, which must be on disk before Vulkan loads the layer.
  settings.close();
  setenv("VK_LAYER_SETTINGS_PATH", dir.c_str(), 1);
  std::remove(log_path.c_str());
}

static void CollectSdlLog(void*, int category, SDL_LogPriority priority, const char* message) {
  // The list is static because the callback is a plain function registered with null user data;
  // push_back copies the text into a std::string.
  if (priority >= SDL_LOG_PRIORITY_WARN) GpuTest::sdl_messages.push_back(message);
}

void GpuTest::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  log_path = ::testing::TempDir() + "gfx_validation_" + info->test_suite_name() + "_" + info->name() + "_" +
             std::to_string(getpid()) + ".log";
  xvfb = std::make_unique<Xvfb>(800, 600);
  ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
  // Runs under valgrind leave the validation layer out: it multiplies their
  // time, and the plain runs of the same tests have it.
  validation = std::getenv("GFX_TESTS_UNDER_VALGRIND") == nullptr;
  if (validation)
    UseLavapipeWithValidation(log_path);
  else
    setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
  sdl_messages.clear();
  SDL_SetLogOutputFunction(CollectSdlLog, nullptr);
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
}

void GpuTest::Open(int width, int height, GpuSeams seams) {
  window = SDL_CreateWindow("gfx test", width, height, 0);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_SetWindowPosition(window, 0, 0);
  SDL_ShowWindow(window);
  SDL_SyncWindow(window);
  seams.debug = true;
  device = CreateGpuDeviceWith(window, seams);
  ASSERT_NE(device, nullptr);
}

void GpuTest::CloseDevice() {
  // The device was created on this window, so it goes first. A second call does nothing, so a test
  // may close early and leave TearDown to call again.
  device.reset();
  if (window) SDL_DestroyWindow(window);
  window = nullptr;
}

void GpuTest::TearDown() {
  // A test that stopped before it had a device, or closed it itself, skips the library check.
  bool had_device = device != nullptr;
  if (had_device && validation) {
    // The layer must really be loaded for its silence to mean anything.
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    EXPECT_NE(all.str().find("libVkLayer_khronos_validation"), std::string::npos) << "validation layer not loaded";
  }
  CloseDevice();
  SDL_Quit();
  std::ifstream log(log_path);
  std::stringstream text;
  text << log.rdbuf();
  // A missing log also reads as an empty string, so runs without the layer pass here.
  EXPECT_EQ(text.str(), "") << "Vulkan validation messages";
  for (const std::string& m : sdl_messages) ADD_FAILURE() << "SDL: " << m;
  xvfb.reset();
}

static long ResidentKiB() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long ResidentGrowthKiB(const std::function<void(int)>& frame) {
  int f = 0;
  for (; f < 30; f++) frame(f);
  long first = ResidentKiB();
  for (; f < 180; f++) frame(f);
  return ResidentKiB() - first;
}

std::vector<uint32_t> GpuTest::Read(int x0, int y0, int x1, int y1) {
  // A word that ReadBack leaves unwritten keeps the filler value. Right and bottom edges are
  // exclusive: (2, 3, 5, 4) gives three words.
  std::vector<uint32_t> out(size_t(x1 - x0) * (y1 - y0), 0xDEADBEEF);
  device->ReadBack(Rect{x0, y0, x1, y1}, out.data(), uint32_t(4 * (x1 - x0)), kFormatA8R8G8B8);
  return out;
}

}  // namespace talvo::gfx::tests
