set terminal pngcairo size 1500,560
set output '/work/main/build/bench/season/season.png'
set datafile missing '?'
set grid
set key bmargin center horizontal
set xlabel 'day'
set multiplot layout 1,3
set title 'anonymous memory (MiB)'
plot '/work/main/build/bench/season/season.dat' index 0 using 1:2 with linespoints lw 2 title 'drcatalog', '/work/main/build/bench/season/season.dat' index 1 using 1:2 with linespoints lw 2 title 'bdb', '/work/main/build/bench/season/season.dat' index 2 using 1:2 with linespoints lw 2 title 'lmdb', '/work/main/build/bench/season/season.dat' index 3 using 1:2 with linespoints lw 2 title 'sqlite'
set title 'bytes on disk / raw live bytes'
plot '/work/main/build/bench/season/season.dat' index 0 using 1:3 with linespoints lw 2 title 'drcatalog', '/work/main/build/bench/season/season.dat' index 1 using 1:3 with linespoints lw 2 title 'bdb', '/work/main/build/bench/season/season.dat' index 2 using 1:3 with linespoints lw 2 title 'lmdb', '/work/main/build/bench/season/season.dat' index 3 using 1:3 with linespoints lw 2 title 'sqlite'
set title 'restore walks (walks/s)'
plot '/work/main/build/bench/season/season.dat' index 0 using 1:4 with linespoints lw 2 title 'drcatalog', '/work/main/build/bench/season/season.dat' index 1 using 1:4 with linespoints lw 2 title 'bdb', '/work/main/build/bench/season/season.dat' index 2 using 1:4 with linespoints lw 2 title 'lmdb', '/work/main/build/bench/season/season.dat' index 3 using 1:4 with linespoints lw 2 title 'sqlite'
unset multiplot
