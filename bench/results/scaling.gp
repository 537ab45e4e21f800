set terminal pngcairo size 1500,560
set output '/work/benchrun/out/scaling.png'
set datafile missing '?'
set logscale xy
set grid
set key bmargin center horizontal
set xlabel 'chunk map records'
set format x '10^{%L}'
set format y '%.0s%c'
set multiplot layout 1,3
set title 'bulk add (records/s)'
plot '/work/benchrun/out/scaling.dat' index 0 using 1:2 with linespoints lw 2 title 'drcatalog', '/work/benchrun/out/scaling.dat' index 1 using 1:2 with linespoints lw 2 title 'isam', '/work/benchrun/out/scaling.dat' index 2 using 1:2 with linespoints lw 2 title 'bdb', '/work/benchrun/out/scaling.dat' index 3 using 1:2 with linespoints lw 2 title 'lmdb', '/work/benchrun/out/scaling.dat' index 4 using 1:2 with linespoints lw 2 title 'sqlite', '/work/benchrun/out/scaling.dat' index 5 using 1:2 with linespoints lw 2 title 'floor'
set title 'exact reads on key 1 (reads/s)'
plot '/work/benchrun/out/scaling.dat' index 0 using 1:3 with linespoints lw 2 title 'drcatalog', '/work/benchrun/out/scaling.dat' index 1 using 1:3 with linespoints lw 2 title 'isam', '/work/benchrun/out/scaling.dat' index 2 using 1:3 with linespoints lw 2 title 'bdb', '/work/benchrun/out/scaling.dat' index 3 using 1:3 with linespoints lw 2 title 'lmdb', '/work/benchrun/out/scaling.dat' index 4 using 1:3 with linespoints lw 2 title 'sqlite', '/work/benchrun/out/scaling.dat' index 5 using 1:3 with linespoints lw 2 title 'floor'
set title 'restore walks (walks/s)'
plot '/work/benchrun/out/scaling.dat' index 0 using 1:4 with linespoints lw 2 title 'drcatalog', '/work/benchrun/out/scaling.dat' index 1 using 1:4 with linespoints lw 2 title 'isam', '/work/benchrun/out/scaling.dat' index 2 using 1:4 with linespoints lw 2 title 'bdb', '/work/benchrun/out/scaling.dat' index 3 using 1:4 with linespoints lw 2 title 'lmdb', '/work/benchrun/out/scaling.dat' index 4 using 1:4 with linespoints lw 2 title 'sqlite', '/work/benchrun/out/scaling.dat' index 5 using 1:4 with linespoints lw 2 title 'floor'
unset multiplot
