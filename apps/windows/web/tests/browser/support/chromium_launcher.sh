#!/bin/sh
# Starts Chromium (CHROMIUM, else Debian's /usr/bin/chromium) with every --disable-features and --enable-features
# list it is given joined into one: Chromium reads only the last of each, and Playwright passes lists of its own.
disable=
enable=
for arg do
  shift
  case $arg in
    --disable-features=*) disable=${disable:+$disable,}${arg#--disable-features=} ;;
    --enable-features=*) enable=${enable:+$enable,}${arg#--enable-features=} ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "${CHROMIUM:-/usr/bin/chromium}" ${disable:+"--disable-features=$disable"} ${enable:+"--enable-features=$enable"} "$@"
