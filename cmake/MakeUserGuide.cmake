# SPDX-License-Identifier: MIT
# cmake -DREADME=README.md -DGZIP=... -DOUTPUT=user-guide.md.gz -P MakeUserGuide.cmake
# The user guide of an installed copy: the README's sections for people using the program (what
# it is, sending real SMS, the user service), with links into the source tree turned into the
# manual pages that carry the same, compressed without a time stamp or file name.
file(READ ${README} text)
set(guide "# Telvra SMS Demo: user guide\n\nThe parts of the project's README for people using the installed program.\nThe manual pages Project1(1) and pelnaxd(1) describe both programs in full.\n")
foreach(section "What it is" "Sending real SMS" "The user service")
  string(FIND "${text}" "\n## ${section}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"## ${section}\"")
  endif()
  string(SUBSTRING "${text}" ${start} -1 rest)
  # Up to the next section of the same level (subsections stay).
  string(SUBSTRING "${rest}" 1 -1 after)
  string(FIND "${after}" "\n## " next)
  if(next EQUAL -1)
    set(part "${rest}")
  else()
    math(EXPR length "${next} + 1")
    string(SUBSTRING "${rest}" 0 ${length} part)
  endif()
  string(APPEND guide "${part}")
endforeach()
# Links into the source tree: the daemon's READMEs say what pelnaxd(1) says.
string(REGEX REPLACE "\\[[^]]*\\]\\(pelnaxd/[^)]*\\)" "pelnaxd(1)" guide "${guide}")
string(REGEX MATCH "\\]\\([^)#h][^)]*\\)" left "${guide}")
if(left)
  message(FATAL_ERROR "the user guide would link into the source tree: ${left}")
endif()
string(REGEX REPLACE "\\.gz$" "" plain ${OUTPUT})
file(WRITE ${plain} "${guide}")
execute_process(COMMAND ${GZIP} -9 -n -c ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
