# The Debian binary package "duetto", built by CPack (scripts/package.sh).
# Its version is the project's; the Debian revision counts packagings of one
# version. The licence text comes from LICENSE and the changelog from
# packaging/changelog, whose newest entry must be this version.

set(DUETTO_DEBIAN_REVISION 1)
set(duetto_debian_version ${PROJECT_VERSION}-${DUETTO_DEBIAN_REVISION})
set(duetto_maintainer "Duetto developers <duetto@example.org>")

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^duetto \\(${duetto_debian_version}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_head}\": "
    "add an entry for duetto ${duetto_debian_version} at its top")
endif()

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/duetto)
set(package_files ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${package_files})

# /usr/share/doc/duetto/copyright in the machine-readable format, the licence
# paragraph being LICENSE without its title and copyright lines.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license_text}")
set(copyright_holder ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n+" "" license_body "${license_text}")
string(STRIP "${license_body}" license_body)
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
# The licence of the transform whose steps tools/common/SdkFftLanes.cpp
# follows, in the same layout.
file(READ ${CMAKE_SOURCE_DIR}/tools/common/KISSFFT-LICENSE kissfft_body)
string(STRIP "${kissfft_body}" kissfft_body)
string(REGEX REPLACE "\n\n" "\n.\n" kissfft_body "${kissfft_body}")
string(REGEX REPLACE "\n" "\n " kissfft_body "${kissfft_body}")
file(WRITE ${package_files}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: duetto
Upstream-Contact: ${duetto_maintainer}

Files: *
Copyright: ${copyright_holder}
License: Expat

Files: tools/common/SdkFftLanes.cpp
Copyright: 2003-2010 Mark Borgerding
License: BSD-3-clause
 ${kissfft_body}

License: Expat
 ${license_body}
")
install(FILES ${package_files}/copyright DESTINATION ${doc_dir})

# changelog.Debian.gz, compressed without name or time stamp.
add_custom_command(OUTPUT ${package_files}/changelog.Debian.gz
  COMMAND sh -c "'${GZIP_PROGRAM}' -9nc '${CMAKE_CURRENT_LIST_DIR}/changelog' > changelog.Debian.gz"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  WORKING_DIRECTORY ${package_files}
  VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${package_files}/changelog.Debian.gz)
install(FILES ${package_files}/changelog.Debian.gz DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME duetto)
set(CPACK_PACKAGE_VENDOR "the Duetto developers")
set(CPACK_PACKAGE_CONTACT ${duetto_maintainer})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${duetto_maintainer})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DUETTO_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the packages of the shared libraries the binaries
# link, found by dpkg-shlibdeps when CPack runs. CPack's own
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS would do that too, but it also takes the
# plug-in in /usr/lib/vamp for a library on the linker's path and adds
# maintainer scripts that run ldconfig, which would keep the package's
# record after apt-get remove.
set(duetto_package_binaries $<TARGET_FILE:duetto-vamp>)
foreach(program duetto-align duetto-follow)
  if(TARGET ${program})
    list(APPEND duetto_package_binaries $<TARGET_FILE:${program}>)
  endif()
endforeach()
file(WRITE ${package_files}/shlibdeps/debian/control "Source: duetto\n\nPackage: duetto\nArchitecture: any\n")
file(GENERATE OUTPUT ${package_files}/PackageDepends.cmake CONTENT
"# Run by CPack: sets the package's Depends from the binaries' libraries.
execute_process(COMMAND dpkg-shlibdeps -O \"-e$<JOIN:${duetto_package_binaries},\" \"-e>\"
  WORKING_DIRECTORY \"${package_files}/shlibdeps\"
  OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT depends MATCHES \"^shlibs:Depends=\")
  message(FATAL_ERROR \"dpkg-shlibdeps could not find the packages of the binaries' libraries: \${errors}\")
endif()
string(REGEX REPLACE \"^shlibs:Depends=\" \"\" depends \"\${depends}\")
string(STRIP \"\${depends}\" depends)
# MIDI scores are rendered with a General MIDI SoundFont, which no library names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${depends}, fluid-soundfont-gm | timgm6mb-soundfont\")
")
set(CPACK_PROJECT_CONFIG_FILE ${package_files}/PackageDepends.cmake)
# duetto-follow --jack needs a JACK server (jackd2, or PipeWire's JACK service).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sonic-visualiser | vamp-examples, jackd2 | pipewire-jack")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${DUETTO_PACKAGE_DIR})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"align two recordings of the same music (Vamp plug-in)
Duetto lines up two performances of the same piece: for every moment of
performance A it finds the matching moment of performance B, online, with a
banded dynamic time warping search that keeps only a band around the
ongoing alignment, so memory stays small for long recordings.

The package holds the Duetto Vamp plug-in, which Sonic Visualiser, Audacity,
vamp-simple-host and other Vamp hosts find without any set-up. Given A on
the left channel and B on the right, it returns the alignment path, a
timeline in each direction, how far the two timings diverge and a running
tempo ratio.

It also holds duetto-align, a command-line program that aligns two audio
files (WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3) of any rates and lengths and
writes the path as CSV or JSON, the time in B for given times in A, or an
SVG plot, and aligns lists of pairs in parallel.")
if(TARGET duetto-follow)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

And it holds duetto-follow, which follows a live performance (a file, or a
microphone's raw PCM on standard input) against a reference recording and
prints, as it goes, where in the reference the performance is, as CSV or
JSON lines or OSC messages over UDP.")
endif()

include(CPack)
