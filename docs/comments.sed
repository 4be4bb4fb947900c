# Doxygen input filter: the header's plain // comments become documentation.
# A comment on lines of its own documents the declaration after it; one
# after a declaration on the same line documents that declaration. The
# header's opening comment documents the file, which makes its enums,
# typedefs and macros show. Lines keep their numbers, so warnings point
# at the header's own lines.
1s#^// \(.*\)$#/// \1 \\file#
s#^\([[:space:]]*\)//\([^/!<]\|$\)#\1///\2#
s#\([;,{]\)\([[:space:]]*\)//\([^/!<]\|$\)#\1\2///<\3#
