// Templates that pass a run's limits where a run once did not look: while
// its template is read and inside one long call. The task manager's tests
// and the render tool's run the same ones.
#pragma once

#include <string>

// One paragraph per body, the head's directives in front.
inline std::string limit_page(const std::string& head, const std::string& body) {
    return "<HTML>\r\n<HEAD>\r\n" + head + "</HEAD>\r\n<BODY>\r\n" + body + "\r\n</BODY>\r\n</HTML>\r\n";
}

// A wizard parameter of 100,000 characters that one directive of the body
// puts in 5,000 times: 500 MB of directive text from a template of 120 kB.
inline std::string wizard_expansion_template() {
    std::string body = "<P><!--$QV ELT VALUE=";
    for (int i = 0; i < 5000; ++i) body += "{$A}";
    body += "--></P>";
    return limit_page("<!--$QV WIZ NAME='w'-->\r\n<!--$QV WPARM NAME='A' VALUE='" + std::string(100000, 'x') + "'-->\r\n",
                      body);
}

// count variables, then count wizard parameters: reading them takes far
// longer than a tenth of a second however it is done.
inline std::string many_directives_template(int count) {
    std::string head = "<!--$QV WIZ NAME='w'-->\r\n";
    for (int i = 0; i < count; ++i)
        head += "<!--$QV VAR NAME=v" + std::to_string(i) + " VALUE=" + std::to_string(i) + "-->\r\n";
    for (int i = 0; i < count; ++i)
        head += "<!--$QV WPARM NAME='p" + std::to_string(i) + "' VALUE='" + std::to_string(i) + "'-->\r\n";
    return limit_page(head, "<P><!--$QV ELT VALUE=@v1 + {$p1}--></P>");
}

// One call of FIND: an 8 MiB text among 50,000 texts of that length that
// differ from it in their last byte: tens of seconds of comparing.
inline std::string long_find_template() {
    return limit_page("<!--$QV VAR NAME=r VALUE=%{var s = 'x'; var i; for i = 1 to 23 do s = s + s; "
                      "var t = s + 'a'; var u = s + 'b'; var a = LIST(); for i = 0 to 49999 do a[i] = u; "
                      "FIND(t, a);}%-->\r\n",
                      "<P><!--$QV ELT VALUE=@r--></P>");
}
