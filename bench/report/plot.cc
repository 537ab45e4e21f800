/*
 * Turns the scaling results into a gnuplot data file and a script, then runs gnuplot on them to
 * draw three log-log panels side by side. A backend with data becomes one block of the data file,
 * and the script finds it by its position, so the order of blocks and of plotted names must agree.
 * Both files are closed before gnuplot starts, because it reads them from disk.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "report/report.h"

namespace drbench::report {

bool WritePlot(const ReportInput& in, const std::string& dir, const std::string& png) {
  if (in.scale.empty()) return false;
  std::vector<std::string> all = in.ours;
  all.insert(all.end(), in.peers.begin(), in.peers.end());
  // "floor" is in neither list, so it is added by hand and drawn last.
  all.push_back("floor");

  // One block per backend: size, then ops/s of the three phases (or "?").
  std::ofstream dat(dir + "/scaling.dat");
  std::vector<std::string> plotted;
  for (const auto& name : all) {
    bool any = false;
    for (const auto& [size, set] : in.scale) any = any || set.count(name) > 0;
    if (!any) continue;
    dat << "# " << name << "\n";
    for (const auto& [size, set] : in.scale) {
      auto b = set.find(name);
      if (b == set.end()) continue;
      dat << size;
      for (const char* phase : {"add_chunkmap", "read_chunkmap", "restore_walk"}) {
        auto p = b->second.phases.find(phase);
        dat << " ";
        if (p == b->second.phases.end()) {
          dat << "?";
        } else {
          dat << p->second.OpsPerSecond();
        }
      }
      dat << "\n";
    }
    // Two blank lines end a block for gnuplot's `index`; a skipped backend writes none, so
    // plotted[i] stays block i.
    dat << "\n\n";
    plotted.push_back(name);
  }
  dat.close();

  std::ofstream gp(dir + "/scaling.gp");
  gp << "set terminal pngcairo size 1500,560\n"
     << "set output '" << dir << "/" << png << "'\n"
     << "set datafile missing '?'\n"
     << "set logscale xy\nset grid\nset key bmargin center horizontal\n"
     << "set xlabel 'chunk map records'\nset format x '10^{%L}'\nset format y '%.0s%c'\n"
     << "set multiplot layout 1,3\n";
  const char* titles[] = {"bulk add (records/s)", "exact reads on key 1 (reads/s)",
                          "restore walks (walks/s)"};
  for (int col = 0; col < 3; ++col) {
    gp << "set title '" << titles[col] << "'\nplot ";
    for (size_t i = 0; i < plotted.size(); ++i) {
      // Column 1 is the size, so panel 0 reads column 2, the add_chunkmap rate.
      gp << (i ? ", " : "") << "'" << dir << "/scaling.dat' index " << i << " using 1:" << col + 2
         << " with linespoints lw 2 title '" << plotted[i] << "'";
    }
    gp << "\n";
  }
  gp << "unset multiplot\n";
  gp.close();
  const std::string cmd = "gnuplot '" + dir + "/scaling.gp'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace drbench::report
