# SPDX-License-Identifier: MIT
# Doxygen input filter: the header's plain // comments become documentation.
# A comment on lines of its own documents the declaration after it; one
# after a declaration on the same line documents that declaration. The
# header's opening comment (below its licence line, which is blanked)
# documents the file, which makes its enums, typedefs and macros show. Lines keep their numbers, so warnings point
# at the header's own lines.
/^\/\/ SPDX-License-Identifier:/{s#.*##;n;s#^// \(.*\)$#/// \1 \\file#;}
1s#^// \(.*\)$#/// \1 \\file#
s#^\([[:space:]]*\)//\([^/!<]\|$\)#\1///\2#
s#\([;,{]\)\([[:space:]]*\)//\([^/!<]\|$\)#\1\2///<\3#
