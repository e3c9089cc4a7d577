# Makes one manual page with help2man from a program's --help, at build time.
#
#   cmake -DHELP2MAN=... -DPROGRAM=<executable> -DNAME=<program name> -DSUMMARY=<one line>
#         -DVERSION=<version> -DINCLUDE=<.h2m file> -DOUTPUT=<page> -DWORK=<scratch dir>
#         [-DSUBCOMMANDS=ON] -P make_man_page.cmake
#
# help2man reads a program's help through the program itself; here it reads a copy of the help
# through a small script named like the program, so that the copy can be put in help2man's form
# first: "usage:" becomes "Usage:" (the synopsis), and with SUBCOMMANDS the help of every
# subcommand the help lists is added as a section of its own.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed with ${status}")
endif()
string(REGEX REPLACE "(^|\n)usage:" "\\1Usage:" help "${help}")

if(SUBCOMMANDS)
    # The names listed under "Subcommands:", one per indented line.
    string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n?)+" listed "${help}")
    string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${listed}")
    foreach(name ${names})
        string(STRIP "${name}" name)
        execute_process(COMMAND ${PROGRAM} ${name} --help OUTPUT_VARIABLE sub RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "${PROGRAM} ${name} --help failed with ${status}")
        endif()
        # Its usage line becomes an example line of the section; its own options follow.
        string(REGEX REPLACE "(^|\n)Usage: " "\\1  " sub "${sub}")
        string(REGEX REPLACE "(^|\n)(Options|Positionals):\n" "\\1" sub "${sub}")
        string(APPEND help "\n*Command ${name}*\n${sub}")
    endforeach()
endif()

# A heading of the help ("Exit status:") becomes a section of the page; help2man knows a few by
# name and takes the others written as "*Exit status*".
string(REGEX REPLACE "\n([A-Z][A-Za-z ]*[a-z]):\n" "\n*\\1*\n" help "${help}")
string(REGEX REPLACE "\n\\*(Options|Environment|Files|Examples)\\*\n" "\n\\1:\n" help "${help}")

file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/help.txt "${help}")
get_filename_component(wrapper ${WORK}/${NAME} ABSOLUTE)
file(WRITE ${wrapper} "#!/bin/sh\ncat '${WORK}/help.txt'\n")
file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(
    COMMAND ${HELP2MAN} --no-info --section=1 "--name=${SUMMARY}"
            "--version-string=${VERSION}" "--include=${INCLUDE}" "--output=${OUTPUT}" ${wrapper}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${NAME}")
endif()
