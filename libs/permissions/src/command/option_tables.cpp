// The option tables of the programs the read-only family decodes. Each lists every option the
// program documents, with whether it takes a value and what it does beyond shaping the output
// (see options.hpp for the notation). An option missing here is unknown, and an unknown option
// makes the program ask.

#include <map>

#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::command {

namespace {

// Turns hand-written option lists into tables that can be looked up by program name. Two constant
// arrays hold the text, one for programs whose options stand alone and one for tools that take
// global options before a verb. The first lookup in either set parses all of its rows into a map
// that lasts for the rest of the process, and later lookups only search it. The two sets are
// separate, so a name found in one is not found in the other: "ls" has a row only in the first,
// "npm" only in the second. A failed lookup gives a null pointer, which callers must test.
struct TableText {
  // Becomes the map key as written, so it must be spelled just as callers pass it to the lookups.
  // It views a string literal, which lives as long as the process, and that is why the maps can
  // use string_view keys without owning any characters.
  std::string_view program;
  // Options separated by spaces, in one run of adjacent literals that the compiler joins with
  // nothing between them. Each literal therefore ends in a space: in the b2sum row, "--quiet " is
  // followed by "--status" on the next line, and without that space the two would merge into the
  // single word "--quiet--status", losing both options. Keep the trailing space when wrapping or
  // adding a line.
  std::string_view text;
};

// clang-format off
// The options grep, egrep and fgrep share.
constexpr std::string_view kGrepOptions =
       "-E --extended-regexp -F --fixed-strings -G --basic-regexp -P --perl-regexp -e= --regexp= "
       "-f=:r --file=:r -i --ignore-case --no-ignore-case -w --word-regexp -x --line-regexp -z "
       "--null-data -s --no-messages -v --invert-match -V --version --help -m= --max-count= -b "
       "--byte-offset -n --line-number --line-buffered -H --with-filename -h --no-filename --label= "
       "-o --only-matching -q --quiet --silent --binary-files= -a --text -I -d= --directories= -D= "
       "--devices= -r --recursive -R --dereference-recursive --include= --exclude= --exclude-from=:r "
       "--exclude-dir= -L --files-without-match -l --files-with-matches -c --count -T --initial-tab "
       "-Z --null -B= --before-context= -A= --after-context= -C= --context= --group-separator= "
       "--no-group-separator --color? --colour? -U --binary "
       "NUM ";

// The options ls and vdir share.
constexpr std::string_view kLsOptions =
       "-a --all -A --almost-all --author -b --escape --block-size= -B --ignore-backups -c -C "
       "--color? -d --directory -D --dired -f -F --classify? --file-type --format= --full-time -g "
       "--group-directories-first -G --no-group -h --human-readable --si -H "
       "--dereference-command-line --dereference-command-line-symlink-to-dir --hide= --hyperlink? "
       "--indicator-style= -i --inode -I= --ignore= -k --kibibytes -l -L --dereference -m -n "
       "--numeric-uid-gid -N --literal -o -p -q --hide-control-chars --show-control-chars -Q "
       "--quote-name --quoting-style= -r --reverse -R --recursive -s --size -S --sort= --time= "
       "--time-style= -t -T= --tabsize= -u -U -v -w= --width= -x -X -Z --context --zero -1 --help "
       "--version ";

// One row for each program, in alphabetical order for the reader's sake; lookups go through a map,
// so row order has no effect on them. Names must be unique, because a second row for the same name
// would be dropped without notice when the map is built. Rows may share text: grep, egrep and
// fgrep all use kGrepOptions, and ls and vdir use kLsOptions, so an edit to either constant
// changes every program that uses it. To give one of them an option of its own, write out a
// separate text for its row. A new row also needs its name in kPrograms.
constexpr TableText kTables[] = {
    {"arch",
       "--help --version "},
    {"b2sum",
       "-b --binary -c --check -l= --length= --tag -t --text -z --zero --ignore-missing --quiet "
       "--status --strict -w --warn --help --version "},
    {"basename",
       "-a --multiple -s= --suffix= -z --zero --help --version "},
    {"cat",
       "-A --show-all -b --number-nonblank -e -E --show-ends -n --number -s --squeeze-blank -t -T "
       "--show-tabs -u -v --show-nonprinting --help --version "},
    {"cksum",
       "-a= --algorithm= -c --check -l= --length= --tag --untagged -z --zero --ignore-missing "
       "--quiet --status --strict -w --warn --debug --help --version "},
    {"cmp",
       "-b --print-bytes -i= --ignore-initial= -l --verbose -n= --bytes= -s --quiet --silent --help "
       "-v --version "},
    {"column",
       "-t --table -n= --table-name= -O= --table-order= -N= --table-columns= -l= "
       "--table-columns-limit= -E= --table-noextreme= -d --table-noheadings -e --table-header-repeat "
       "-H= --table-hide= -R= --table-right= -T= --table-truncate= -W= --table-wrap= -L "
       "--keep-empty-lines -J --json -r= --tree= -i= --tree-id= -p= --tree-parent= -c= "
       "--output-width= -o= --output-separator= -s= --separator= -x --fillrows -h --help -V "
       "--version "},
    {"comm",
       "-1 -2 -3 --check-order --nocheck-order --output-delimiter= --total -z --zero-terminated "
       "--help --version "},
    {"cut",
       "-b= --bytes= -c= --characters= -d= --delimiter= -f= --fields= -n --complement -s "
       "--only-delimited --output-delimiter= -z --zero-terminated --help --version -M "},
    {"date",
       "-d= --date= --debug -f=:r --file=:r -I? --iso-8601? --resolution -R --rfc-email --rfc-3339= "
       "-r=:r --reference=:r -s= --set= -u --utc --universal --help --version "},
    {"df",
       "-a --all -B= --block-size= -h --human-readable -H --si -i --inodes -k -l --local --no-sync "
       "--output? -P --portability --sync --total -t= --type= -T --print-type -x= --exclude-type= -v "
       "--help --version "},
    {"diff",
       "--normal -q --brief -s --report-identical-files -c -C= --context? -u -U= --unified? -e --ed "
       "-n --rcs -y --side-by-side -W= --width= --left-column --suppress-common-lines -p "
       "--show-c-function -F= --show-function-line= --label= -t --expand-tabs -T --initial-tab "
       "--tabsize= --suppress-blank-empty -l --paginate -r --recursive --no-dereference -N "
       "--new-file --unidirectional-new-file --ignore-file-name-case --no-ignore-file-name-case -x= "
       "--exclude= -X=:r --exclude-from=:r -S= --starting-file= --from-file=:r --to-file=:r -i "
       "--ignore-case -E --ignore-tab-expansion -Z --ignore-trailing-space -b --ignore-space-change "
       "-w --ignore-all-space -B --ignore-blank-lines -I= --ignore-matching-lines= -a --text "
       "--strip-trailing-cr -D= --ifdef= --line-format= -d --minimal --horizon-lines= "
       "--speed-large-files --color? --palette= --help -v --version --old-group-format= "
       "--new-group-format= --unchanged-group-format= --changed-group-format= --old-line-format= "
       "--new-line-format= --unchanged-line-format= "},
    {"dirname",
       "-z --zero --help --version "},
    {"du",
       "-0 --null -a --all --apparent-size -B= --block-size= -b --bytes -c --total -D "
       "--dereference-args -d= --max-depth= --summarize --files0-from=:r -H -h --human-readable "
       "--inodes -k -L --dereference -l --count-links -m -P --no-dereference -S --separate-dirs --si "
       "-s -t= --threshold= --time? --time-style= -X=:r --exclude-from=:r --exclude= -x "
       "--one-file-system --help --version "},
    {"egrep", kGrepOptions},
    {"fgrep", kGrepOptions},
    {"file",
       "--help -v --version -m=:r --magic-file=:r -z --uncompress -Z --uncompress-noreport -b "
       "--brief -c --checking-printout -e= --exclude= --exclude-quiet= -f=:r --files-from=:r -F= "
       "--separator= -i --mime --mime-encoding --apple --extension --mime-type -k --keep-going -l "
       "--list -L --dereference -h --no-dereference -n --no-buffer -N --no-pad -0 --print0 -p:e "
       "--preserve-date:e -P= --parameter= -r --raw -s --special-files -S --no-sandbox -C:w "
       "--compile:w -d --debug "},
    {"fold",
       "-b --bytes -s --spaces -w= --width= --help --version "},
    {"free",
       "-b --bytes --kilo --mega --giga --tera --peta -k --kibi -m --mebi -g --gibi --tebi --pebi -h "
       "--human --si -l --lohi -t --total -v --committed -s= --seconds= -c= --count= -w --wide "
       "--help -V --version "},
    {"grep", kGrepOptions},
    {"groups",
       "--help --version "},
    {"head",
       "-c= --bytes= -n= --lines= -q --quiet --silent -v --verbose -z --zero-terminated --help "
       "--version NUM "},
    {"hexdump",
       "-b --one-byte-octal -c --one-byte-char -C --canonical -d --two-bytes-decimal -o "
       "--two-bytes-octal -x --two-bytes-hex -L --color? -e= --format= -f=:r --format-file=:r -n= "
       "--length= -s= --skip= -v --no-squeezing -h --help -V --version "},
    {"hostname",
       "-a --alias -A --all-fqdns -b --boot -d --domain -f --fqdn --long -F=:r --file=:r -i "
       "--ip-address -I --all-ip-addresses -s --short -y --yp --nis -h --help -V --version "},
    {"id",
       "-a -Z --context -g --group -G --groups -n --name -r --real -u --user -z --zero --help "
       "--version "},
    {"join",
       "-a= -e= -i --ignore-case -j= -o= -t= -v= -1= -2= --check-order --nocheck-order --header -z "
       "--zero-terminated --help --version "},
    {"jq",
       "-c --compact-output -n --null-input -e --exit-status -s --slurp -r --raw-output -j "
       "--join-output -a --ascii-output -R --raw-input -C --color-output -M --monochrome-output -S "
       "--sort-keys --tab --indent= --seq --stream --stream-errors --unbuffered -f=:r --from-file=:r "
       "-L=:r --arg=2 --argjson=2 --slurpfile=2:r --rawfile=2:r --args --jsonargs -h --help -V "
       "--version "},
    {"last",
       "-a --hostlast -d --dns -f=:r --file=:r -F --fulltimes -i --ip -n= --limit= -R --nohostname "
       "-s= --since= -t= --until= -p= --present= -w --fullnames -x --system --time-format= -h --help "
       "-V --version NUM "},
    {"less",
       "-? -a -A -b= -B -c -d -D= -e -E -f -F -g -G -h= -i -I -j= -J -k=:r -K -L -m -M -n -N "
       "-o=:w -O=:w -p= -P= -q -Q -r -R -s -S -t=:r -T=:r -u -U -V -w -W -x= -X -y= -z= -#= -~ "
       "--help --version --quit-at-eof --QUIT-AT-EOF --quit-if-one-screen --force --ignore-case "
       "--IGNORE-CASE --long-prompt --LONG-PROMPT --line-numbers --LINE-NUMBERS --log-file=:w "
       "--LOG-FILE=:w --lesskey-file=:r --lesskey-src=:r --pattern= --prompt= "
       "--quiet --QUIET --silent --SILENT --raw-control-chars --RAW-CONTROL-CHARS "
       "--squeeze-blank-lines --chop-long-lines --tag=:r --tag-file=:r --tabs= --no-init --no-keypad "
       "--window= --shift= --status-column --search-skip-screen --hilite-search --HILITE-SEARCH "
       "--hilite-unread --HILITE-UNREAD --clear-screen --dumb --follow-name --mouse "
       "--MOUSE --wheel-lines= --use-color --color= --incsearch --line-num-width= "
       "--no-histdups --rscroll= --save-marks --status-col-width= --use-backslash "
       "--file-size "
       "--buffers= --auto-buffers --tilde --no-lessopen "
       "--max-back-scroll= --jump-target= --UNDERLINE-SPECIAL "},
    {"locale",
       "-a --all-locales -m --charmaps -c --category-name -k --keyword-name -v --verbose -? --help "
       "--usage -V --version "},
    {"logname",
       "--help --version "},
    {"ls", kLsOptions},
    {"lsblk",
       "-A --noempty -D --discard -E= --dedup= -I= --include= -J --json -M --merge -O --output-all "
       "-P --pairs -S --scsi -T --tree? -a --all -b --bytes -d --nodeps -e= --exclude= -f --fs -i "
       "--ascii -l --list -m --perms -n --noheadings -o= --output= -p --paths -r --raw -s --inverse "
       "-t --topology -w= --width= -x= --sort= -y --shell -z --zoned --sysroot=:r -h --help -V "
       "--version "},
    {"lscpu",
       "-a --all -b --online -B --bytes -C --caches? -c --offline -J --json -e --extended? -p "
       "--parse? -s=:r --sysroot=:r -x --hex -y --physical --output-all -h --help -V --version "},
    {"man",
       "-C=:r --config-file=:r -d --debug -D --default --warnings? -f --whatis -k --apropos -K "
       "--global-apropos -l --local-file -w --where --path --location -W --where-cat --location-cat "
       "-c --catman -R= --recode= -L= --locale= -m= --systems= -M= --manpath= -S= -s= --sections= "
       "-e= --extension= -i --ignore-case -I --match-case --regex --wildcard --names-only -a --all "
       "-u --update --no-subpages -P=:x --pager=:x -r= --prompt= -7 --ascii -E= --encoding= "
       "--no-hyphenation --nh --no-justification -p= --preprocessor= -t --troff -T --troff-device? "
       "-H?:x --html?:x -X?:x --gxditview?:x -Z --ditroff -? --help --usage -V --version --nj "},
    {"md5sum",
       "-b --binary -c --check --tag -t --text -z --zero --ignore-missing --quiet --status --strict "
       "-w --warn --help --version "},
    {"more",
       "-d --silent -f --logical -l --no-pause -c --print-over -p --clean-print -e --exit-on-eof -s "
       "--squeeze -u --plain -n= --lines= -h --help -V --version NUM "},
    {"nl",
       "-b= --body-numbering= -d= --section-delimiter= -f= --footer-numbering= -h= "
       "--header-numbering= -i= --line-increment= -l= --join-blank-lines= -n= --number-format= -p "
       "--no-renumber -s= --number-separator= -v= --starting-line-number= -w= --number-width= --help "
       "--version "},
    {"nproc",
       "--all --ignore= --help --version "},
    {"od",
       "-A= --address-radix= --endian= -j= --skip-bytes= -N= --read-bytes= -S= --strings? -t= "
       "--format= -v --output-duplicates -w? --width? --traditional --help --version -a -b -c -d -f "
       "-i -l -o -s -x "},
    {"paste",
       "-d= --delimiters= -s --serial -z --zero-terminated --help --version "},
    {"readlink",
       "-f --canonicalize -e --canonicalize-existing -m --canonicalize-missing -n --no-newline -q "
       "--quiet -s --silent -v --verbose -z --zero --help --version "},
    {"realpath",
       "-e --canonicalize-existing -m --canonicalize-missing -L --logical -P --physical -q --quiet "
       "--relative-to= --relative-base= -s --strip --no-symlinks -z --zero --help --version "},
    {"rev",
       "-h --help -V --version "},
    {"rg",
       "-A= --after-context= --auto-hybrid-regex -B= --before-context= --binary --block-buffered -b "
       "--byte-offset -s --case-sensitive --color= --colors= --column -C= --context= "
       "--context-separator= --no-context-separator -c --count --count-matches --only-matching "
       "--crlf --debug --dfa-size-limit= --max-filesize= -E= --encoding= --engine= -e= -f=:r "
       "--field-context-separator= --field-match-separator= --file=:r --files -l "
       "--files-with-matches --files-without-match -F --fixed-strings -L --follow -g= --glob= "
       "--glob-case-insensitive -h --help --heading --hidden --iglob= -i --ignore-case "
       "--ignore-file=:r --ignore-file-case-insensitive --include-zero -v --invert-match --json "
       "--replace= --max-columns= --line-buffered -n --line-number -x --line-regexp -M= "
       "--max-columns-preview -m= --max-count= --max-depth= --mmap -U --multiline --multiline-dotall "
       "--no-config -I --no-filename --no-heading --no-ignore --no-ignore-dot --no-ignore-exclude "
       "--no-ignore-global --no-ignore-vcs --no-ignore-files --no-ignore-messages --no-ignore-parent "
       "-N --no-line-number --no-messages --no-mmap --no-pcre2-unicode --pcre2-unicode --no-require-git --no-unicode "
       "--unicode -0 --null --null-data --one-file-system -o --passthru --path-separator= -P --pcre2 "
       "--pcre2-version --pre=:x --pre-glob= -p --pretty -q --quiet --regex-size-limit= --regexp= "
       "-r= -z:x --search-zip:x -S --smart-case --sort= --sortr= --stats -a --text -j= --threads= "
       "--trim -t= --type= --type-list --type-add= --type-clear= -T= --type-not= -u --unrestricted "
       "-V --version --vimgrep -H --with-filename -w --word-regexp "
       "--no-config --no-hidden --no-follow --no-search-zip --no-text "
       "--no-binary --ignore --no-glob-case-insensitive "},
    {"sed",
       "-n --quiet --silent --debug -e= --expression= -f=:r --file=:r --follow-symlinks -i?:e "
       "--in-place?:e -l= --line-length= --posix -E -r --regexp-extended -s --separate --sandbox "
       "-u --unbuffered -z --null-data -b --binary --help --version "},
    {"sha1sum",
       "-b --binary -c --check --tag -t --text -z --zero --ignore-missing --quiet --status --strict "
       "-w --warn --help --version "},
    {"sha256sum",
       "-b --binary -c --check --tag -t --text -z --zero --ignore-missing --quiet --status --strict "
       "-w --warn --help --version "},
    {"sha512sum",
       "-b --binary -c --check --tag -t --text -z --zero --ignore-missing --quiet --status --strict "
       "-w --warn --help --version "},
    {"shasum",
       "-a= --algorithm= -b --binary -c --check --tag -t --text -U --UNIVERSAL -0 --01 "
       "--ignore-missing -q --quiet -s --status --strict -w --warn -h --help -v --version "},
    {"sort",
       "-b --ignore-leading-blanks -d --dictionary-order -f --ignore-case -g --general-numeric-sort "
       "-i --ignore-nonprinting -M --month-sort -h --human-numeric-sort -n --numeric-sort -R "
       "--random-sort --random-source=:r -r --reverse --sort= -V --version-sort --batch-size= -c "
       "--check? -C --compress-program=:x --debug --files0-from=:r -k= --key= -m --merge -o=:w "
       "--output=:w -s --stable -S= --buffer-size= -t= --field-separator= -T=:w "
       "--temporary-directory=:w --parallel= -u --unique -z --zero-terminated --help --version "},
    {"ss",
       "-h --help -V --version -n --numeric -r --resolve -a --all -l --listening -o --options -e "
       "--extended -m --memory -p --processes -T --threads -i --info --tipcinfo -s --summary --tos "
       "--cgroup -b --bpf -E --events -Z --context -z --contexts -N= --net= -4 --ipv4 -6 --ipv6 -0 "
       "--packet -t --tcp -M --mptcp -S --sctp -u --udp -d --dccp -w --raw -x --unix --tipc --vsock "
       "--xdp -f= --family= -K --kill -H --no-header -O --oneline --inet-sockopt -A= --query= "
       "--socket= -D=:w --diag=:w -F=:r --filter=:r "},
    {"stat",
       "-L --dereference -f --file-system --cached= -c= --format= --printf= -t --terse --help "
       "--version "},
    {"strings",
       "-a --all -d --data -f --print-file-name -n= --bytes= -t= --radix= -w "
       "--include-all-whitespace -o -T= --target= -e= --encoding= --unicode= -U= -s= "
       "--output-separator= -h --help -v -V --version NUM "},
    {"tac",
       "-b --before -r --regex -s= --separator= --help --version "},
    {"tail",
       "-c= --bytes= -f --follow? -F -n= --lines= --max-unchanged-stats= --pid= -q --quiet --silent "
       "--retry -s= --sleep-interval= -v --verbose -z --zero-terminated --help --version NUM "},
    {"tar",
       "-A --catenate --concatenate -c --create --delete -d --diff --compare -r --append "
       "--test-label -t --list -u --update -x --extract --get --check-device -g=:w "
       "--listed-incremental=:w -G --incremental --hole-detection= --ignore-failed-read --level= "
       "--no-check-device --no-seek -n --seek --occurrence? --sparse-version= --sparse -S "
       "--add-file= -C= --directory= --exclude= --exclude-backups --exclude-caches "
       "--exclude-caches-all --exclude-caches-under= --exclude-ignore= --exclude-ignore-recursive= "
       "--exclude-tag= --exclude-tag-all= --exclude-tag-under= --exclude-vcs --exclude-vcs-ignores "
       "--no-null --no-recursion --no-unquote --no-verbatim-files-from --null --verbatim-files-from "
       "--recursion -T=:r --files-from=:r --unquote -X=:r --exclude-from=:r --anchored --ignore-case "
       "--no-anchored --no-ignore-case --no-wildcards --no-wildcards-match-slash --wildcards "
       "--wildcards-match-slash --keep-directory-symlink --keep-newer-files -k --keep-old-files "
       "--no-overwrite-dir --one-top-level? --overwrite --overwrite-dir --recursive-unlink "
       "--remove-files --skip-old-files -U --unlink-first -W --verify --ignore-command-error "
       "--no-ignore-command-error -O --to-stdout --to-command=:x --atime-preserve? --clamp-mtime "
       "--delay-directory-restore --group= --group-map= --mode= --mtime= -m --touch "
       "--no-delay-directory-restore --no-same-owner --no-same-permissions --numeric-owner --owner= "
       "--owner-map= -p --preserve-permissions --same-permissions --same-owner --sort= -s "
       "--preserve-order --same-order --acls --no-acls --no-selinux --no-xattrs --selinux --xattrs "
       "--xattrs-exclude= --xattrs-include= --force-local -f= --file= -F=:x --info-script=:x "
       "--new-volume-script=:x -L= --tape-length= -M --multi-volume --rmt-command=:x "
       "--rsh-command=:x --volno-file=:w -b= --blocking-factor= -B --read-full-records -i "
       "--ignore-zeros --record-size= -H= --format= --old-archive --portability --pax-option= "
       "--posix -V= --label= -a --auto-compress -I=:x --use-compress-program=:x -j --bzip2 -J --xz "
       "--lzip --lzma --lzop --no-auto-compress --zstd -z --gzip --gunzip --ungzip -Z --compress "
       "--uncompress --backup? --hard-dereference -h --dereference -K= --starting-file= "
       "--newer-mtime=:r -N=:r --newer=:r --after-date=:r --one-file-system -P --absolute-names "
       "--suffix= --strip-components= --transform= --xform= --checkpoint? --checkpoint-action=:x "
       "--full-time --index-file=:w -l --check-links --no-quote-chars= --quote-chars= "
       "--quoting-style= -R --block-number --show-defaults --show-omitted-dirs "
       "--show-snapshot-field-ranges --show-transformed-names --show-stored-names --totals? --utc -v "
       "--verbose --warning= -w --interactive --confirmation -o -? --help --restrict --usage "
       "--version "},
    {"tr",
       "-c -C --complement -d --delete -s --squeeze-repeats -t --truncate-set1 --help --version "},
    {"tty",
       "-s --silent --quiet --help --version "},
    {"uname",
       "-a --all -s --kernel-name -n --nodename -r --kernel-release -v --kernel-version -m --machine "
       "-p --processor -i --hardware-platform -o --operating-system --help --version "},
    {"uniq",
       "-c --count -d --repeated -D --all-repeated? -f= --skip-fields= --group? -i --ignore-case -s= "
       "--skip-chars= -u --unique -z --zero-terminated -w= --check-chars= --help --version "},
    {"uptime",
       "-p --pretty -h --help -s --since -V --version "},
    {"users",
       "--help --version "},
    {"vdir", kLsOptions},
    {"w",
       "-h --no-header -u --no-current -s --short -f --from -o --old-style -i --ip-addr --help -V "
       "--version "},
    {"wc",
       "-c --bytes -m --chars -l --lines --files0-from=:r -L --max-line-length -w --words --help "
       "--version "},
    {"whereis",
       "-b -B= -m -M= -s -S= -f -u -l -h --help -V --version "},
    {"which",
       "-a "},
    {"who",
       "-a --all -b --boot -d --dead -H --heading --ips -l --login --lookup -m -p --process -q "
       "--count -r --runlevel -s --short -t --time -T -w --mesg -u --users --message --writable "
       "--help --version "},
    {"whoami",
       "--help --version "},
    {"yq",
       "--yaml-output --yml-output -y --yaml-roundtrip --yml-roundtrip -Y "
       "--yaml-output-grammar-version= --yml-out-ver= --width= -w= --indentless-lists --indentless "
       "-i:e --in-place:e -c --compact-output -n --null-input -e --exit-status -s --slurp -r "
       "--raw-output -j --join-output -a --ascii-output -R --raw-input -C --color-output -M "
       "--monochrome-output -S --sort-keys --tab --indent= --seq --stream --stream-errors "
       "--unbuffered -f=:r --from-file=:r -L=:r --arg=2 --argjson=2 --slurpfile=2:r --rawfile=2:r "
       "--args --jsonargs -V --version -h --help "},
};
// clang-format on

// The global options of the tools whose verb follows them.
// clang-format off
constexpr TableText kGlobalTables[] = {
    {"npm",
       "-g --global --location= --prefix=:r --cache= --userconfig=:r --globalconfig=:r --registry=:n "
       "--loglevel= -s --silent -q --quiet -d --verbose -w= --workspace= --workspaces "
       "--include-workspace-root -y --yes -f --force --json --offline --prefer-offline --prefer-online "
       "--no-audit --no-fund --no-progress --color= --no-color -h --help -v --version "},
    {"pnpm",
       "-C=:r --dir=:r -w --workspace-root --filter= -F= -r --recursive -s --silent --reporter= "
       "--loglevel= --stream --aggregate-output --color --no-color -g --global -h --help -v --version "},
    {"yarn",
       "--cwd=:r --verbose --silent --offline --prefer-offline --json --no-progress --non-interactive "
       "--cache-folder= --modules-folder= --registry=:n -h --help -v --version "},
    {"pip",
       "-v --verbose -q --quiet -V --version -h --help --isolated --python= --require-virtualenv "
       "--no-input --proxy=:n --retries= --timeout= --exists-action= --trusted-host= --cert=:r "
       "--client-cert=:r --cache-dir= --no-cache-dir --disable-pip-version-check --no-color "
       "--no-python-version-warning --log=:w --local-log=:w --use-feature= --use-deprecated= "
       "--debug --keyring-provider= --root-user-action= "},
    {"uv",
       "-q --quiet -v --verbose --color= --native-tls --offline --no-progress --directory=:r "
       "--project=:r --cache-dir= --no-cache -n --config-file=:r --no-config --python-preference= "
       "-h --help -V --version "},
    {"cargo",
       "-v --verbose -q --quiet --color= --frozen --locked --offline --config=:x -Z= -C=:r "
       "--list --explain= -V --version -h --help "},
    {"go", "-C=:r "},
    {"docker",
       "--config=:r -c= --context= -D --debug -H=:n --host=:n -l= --log-level= --tls --tlscacert=:r "
       "--tlscert=:r --tlskey=:r --tlsverify -v --version --help "},
    {"kubectl",
       "-n= --namespace= --context= --cluster= --user= --kubeconfig=:r -s=:n --server=:n --token=:s "
       "--as= --as-group= --as-uid= --request-timeout= --insecure-skip-tls-verify "
       "--certificate-authority=:r --client-certificate=:r --client-key=:r -v= --v= --vmodule= "
       "--cache-dir= --match-server-version --tls-server-name= --username= --password=:s "
       "--warnings-as-errors --help -h "},
    {"helm",
       "-n= --namespace= --kube-context= --kubeconfig=:r --debug --registry-config=:r "
       "--repository-config=:r --repository-cache= --burst-limit= --qps= --kube-apiserver=:n "
       "--kube-token=:s --kube-as-user= --kube-as-group= --kube-ca-file=:r --kube-insecure-skip-tls-verify "
       "--kube-tls-server-name= -h --help "},
    {"aws",
       "--region= --profile= --output= --endpoint-url=:n --debug --no-verify-ssl --no-paginate "
       "--query= --color= --no-sign-request --ca-bundle=:r --cli-read-timeout= --cli-connect-timeout= "
       "--cli-binary-format= --no-cli-pager --cli-auto-prompt --no-cli-auto-prompt --version "},
    {"gcloud",
       "--project= --account= --configuration= --verbosity= --quiet -q --format= --flatten= "
       "--impersonate-service-account= --log-http --user-output-enabled --no-user-output-enabled "
       "--billing-project= --trace-token= -h --help --version "},
    {"apt-get",
       "-o=:x --option=:x -c=:x --config-file=:x -q --quiet -y --yes --assume-yes -s --simulate "
       "--dry-run --just-print --no-install-recommends --install-recommends --no-install-suggests "
       "-t= --target-release= -a= --host-architecture= -f --fix-broken -m --fix-missing "
       "-d --download-only --allow-downgrades --allow-unauthenticated --reinstall "
       "-h --help -v --version "},
};
// clang-format on

constexpr std::string_view kPrograms[] = {
    "arch", "b2sum",   "basename",  "cat",       "cksum",   "cmp",      "column",   "comm",   "cut",
    "date", "df",      "diff",      "dirname",   "du",      "egrep",    "fgrep",    "file",   "fold",
    "free", "grep",    "groups",    "head",      "hexdump", "hostname", "id",       "join",   "jq",
    "last", "less",    "locale",    "logname",   "ls",      "lsblk",    "lscpu",    "man",    "md5sum",
    "more", "nl",      "nproc",     "od",        "paste",   "readlink", "realpath", "rev",    "rg",
    "sed",  "sha1sum", "sha256sum", "sha512sum", "shasum",  "sort",     "ss",       "stat",   "strings",
    "tac",  "tail",    "tar",       "tr",        "tty",     "uname",    "uniq",     "uptime", "users",
    "vdir", "w",       "wc",        "whereis",   "which",   "who",      "whoami",   "yq",
};

// Gives the map of stand-alone programs behind program_option_table. Rows from kGlobalTables never
// enter it, so a tool such as docker is absent here even though its global options are known. The
// map is handed out by const reference, and nothing changes it after it is built, so pointers to
// its entries stay good between calls.
const std::map<std::string_view, OptionTable>& tables() {
  // The initializer runs once, when control first reaches this line, and the language makes other
  // threads that arrive meanwhile wait for it to finish. Building on first use also means the map
  // is ready even if a lookup happens during the static initialization of another source file. If
  // the build throws, for instance because memory runs out, the static stays uninitialized and the
  // next call tries again from the start.
  static const std::map<std::string_view, OptionTable> built = [] {
    // Filled as a local, non-const map, because the static it initializes is const and could not
    // take insertions afterwards.
    std::map<std::string_view, OptionTable> out;
    // Every row is parsed here, not just the one being asked for, so the first lookup bears the
    // cost of the whole array. Rows that share text are parsed separately: grep, egrep and fgrep
    // end up with three tables of their own built from the same string. emplace leaves an existing
    // entry alone and its result is not checked, so with duplicate names the first row in kTables
    // would win.
    for (const TableText& t : kTables) out.emplace(t.program, OptionTable(t.text));
    // Handing back the local by name lets the map be moved or built in place, so the parsed tables
    // are not copied entry by entry on their way into the static.
    return out;
  }();
  // The reference stays valid until static objects are destroyed at exit. Code that runs in the
  // destructor of another static object must not count on it.
  return built;
}

// Gives the map of tools whose global options come before a verb, as in "docker --debug ps", where
// --debug belongs to docker and not to ps. It is built the same way as tables(), with one more
// step that adds names sharing another tool's options. With the 13 rows of kGlobalTables and 6
// such names it holds 19 entries.
const std::map<std::string_view, OptionTable>& global_tables() {
  // Has its own static, separate from the one in tables(), so asking for a global table does not
  // cause the stand-alone programs to be parsed, nor the other way round. Initialization on first
  // use is again done once and guarded against concurrent callers.
  static const std::map<std::string_view, OptionTable> built = [] {
    // Serves two purposes while it is being filled: it receives the parsed rows, and the alias
    // step below reads finished tables back out of it.
    std::map<std::string_view, OptionTable> out;
    // This loop has to come before the alias step, which looks its source programs up in the same
    // map. Run the other way round, the lookup for "pip" would find nothing and throw. As in
    // tables(), the first of two rows with the same name would be kept.
    for (const TableText& t : kGlobalTables) out.emplace(t.program, OptionTable(t.text));
    // Programs that read their global options as another does.
    const std::pair<std::string_view, std::string_view> same[] = {{"pip2", "pip"},      {"pip3", "pip"},
                                                                  {"podman", "docker"}, {"nerdctl", "docker"},
                                                                  {"cnpm", "npm"},      {"apt", "apt-get"}};
    // For "pip3" this finds the table already parsed for "pip" and stores a copy under the new
    // name, so the alias gets its own entry and the text is not parsed again. The reference from
    // at() stays valid during the insertion because adding to a std::map does not move existing
    // elements. If the right-hand name has no entry, at() throws std::out_of_range and the build
    // fails, so renaming or removing a row in kGlobalTables means updating this list too. If an
    // alias also has a row of its own, that row is kept and the alias pair has no effect.
    for (const auto& [alias, program] : same) out.emplace(alias, out.at(program));
    // From here on the aliases are ordinary entries, and a lookup cannot tell "podman" from a tool
    // that has its own row.
    return out;
  }();
  // As with tables(), callers get read-only access to one shared map, and the addresses of its
  // entries do not change while it lives.
  return built;
}

}  // namespace

// Finds the options a tool accepts ahead of its verb. The match is exact and case-sensitive:
// "pip3" is found through its alias, while "pip3.11", "PIP" and "/usr/bin/pip" are not. The caller
// has to reduce a path to the bare program name first. An empty name matches no row and gives
// null.
const OptionTable* global_option_table(std::string_view program) {
  // The first call parses all the global rows, and an exception from that work, such as
  // std::bad_alloc, would come out of this function.
  const auto& all = global_tables();
  // Keys and argument are both string_view, so the search compares characters in place and makes
  // no temporary string. The argument need only stay valid during the call, since nothing keeps
  // it.
  const auto it = all.find(program);
  // Null means that this set has no entry for the name; it does not say whether the program has a
  // table among the stand-alone ones. A non-null result points into the static map, so the caller
  // must not delete it and may keep it for as long as the map lives. No later call invalidates it,
  // because the map is never modified.
  return it == all.end() ? nullptr : &it->second;
}

// Counterpart of global_option_table for programs whose options are not split around a verb. It
// follows the same exact matching, so "sort" is found while "Sort" and "gsort" give null. There is
// no alias step for this set: a program that behaves like another needs its own row, as vdir has
// beside ls, even when the text is shared.
const OptionTable* program_option_table(std::string_view program) {
  // The reference keeps this a view of the shared map. Taking it by value would copy every table
  // on each call, and the pointer returned below would then refer to a local that is gone once the
  // function ends.
  const auto& all = tables();
  // A logarithmic search over the sorted keys. find is used rather than operator[], which would
  // need a non-const map and would insert an empty entry for an unknown name.
  const auto it = all.find(program);
  // The end test must come before the entry is touched, since dereferencing the end iterator is
  // undefined. A found entry's address belongs to the map, with the same lifetime as the pointers
  // from global_option_table.
  return it == all.end() ? nullptr : &it->second;
}

// Lists the names that program_option_table answers for, such as "arch" first and "yq" last, in
// the order written in kPrograms. Tools with only global options, such as npm, and the aliases of
// those tools are not among them. The names come from a constant array and not from the map, so
// calling this parses nothing; the price is that kPrograms and kTables must be edited together, or
// a listed name would give a null table or a table would go unlisted. The span takes its length
// from the array and views static storage, so callers own nothing and may keep it.
std::span<const std::string_view> programs_with_option_tables() { return kPrograms; }

}  // namespace zephalt::permissions::command
