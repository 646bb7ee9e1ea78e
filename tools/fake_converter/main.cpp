// A stand-in for the DG1 to LandXML converter.
//
//   ZarvoConvertLandxmlDg1 PATH/Road.DG1
//
// Writes a small LandXML file "Road.xml" into its current folder (naming the source file and
// its size) and exits with 0. Environment variables tell it to misbehave:
//   ZARVO_FAKE_CONVERTER_EXIT=N       exit with N at once, writing nothing
//   ZARVO_FAKE_CONVERTER_HANG=S       sleep S seconds before doing anything
//   ZARVO_FAKE_CONVERTER_NO_OUTPUT=1  exit with 0 without writing the output
//   ZARVO_FAKE_CONVERTER_NO_OUTPUT_FOR=NAME
//                                     the same, only for the DG1 file named NAME
//   ZARVO_FAKE_CONVERTER_LOG=FILE     append one line per run: process id, current folder,
//                                     then every argument, separated by tab characters
// Without exactly one argument, or when the input cannot be read, it says why on standard
// error and exits with 2.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (const char* log = env("ZARVO_FAKE_CONVERTER_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << ::getpid() << '\t' << fs::current_path().string();
    for (int i = 0; i < argc; ++i) out << '\t' << argv[i];
    out << '\n';
  }
  if (const char* hang = env("ZARVO_FAKE_CONVERTER_HANG"))
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(hang)));
  if (const char* code = env("ZARVO_FAKE_CONVERTER_EXIT")) return std::atoi(code);
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " FILE.DG1\n";
    return 2;
  }
  const fs::path input = argv[1];
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  if (ec) {
    std::cerr << argv[0] << ": cannot read " << input.string() << ": " << ec.message() << "\n";
    return 2;
  }
  if (env("ZARVO_FAKE_CONVERTER_NO_OUTPUT")) return 0;
  if (const char* name = env("ZARVO_FAKE_CONVERTER_NO_OUTPUT_FOR"); name && input.filename() == name) return 0;

  const fs::path output = fs::current_path() / (input.stem().string() + ".xml");
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<LandXML xmlns=\"http://www.landxml.org/schema/LandXML-1.2\" version=\"1.2\">\n"
         "  <Application name=\"fake converter\"/>\n"
         "  <Surfaces><Surface name=\"" << xml_escape(input.stem().string()) << "\" desc=\"from "
      << xml_escape(input.filename().string()) << ", " << size << " bytes\"/></Surfaces>\n"
         "</LandXML>\n";
  out.close();
  if (!out) {
    std::cerr << argv[0] << ": cannot write " << output.string() << "\n";
    return 2;
  }
  return 0;
}
