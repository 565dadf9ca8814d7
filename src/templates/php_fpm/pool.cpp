/*
 * Turns the values of one Pool into the text of a php-fpm pool section: identity and socket first,
 * then the process limits, the admin-side restrictions, and last the site's own overrides.
 * render_config passes a lambda to render_text, which owns the growing string and returns it, or a
 * RenderError when a standard exception interrupts the build. The function does no checking of its
 * own, so names, paths and numbers must already be fit for a pool file when they arrive.
 */
#include "templates/php_fpm/pool.hpp"

#include <string>

#include "templates/lines.hpp"

namespace qorin::templates::php_fpm {
namespace {

using detail::line;

}  // namespace

// The members are views, so the text they point to must outlive this call; the returned string
// owns its copy. The lambda may capture by reference because render_text runs it before returning.
RenderResult<std::string> Pool::render_config() const {
  return render_text([&](std::string& out) {
    line(out, kPoolFirstLine);
    line(out, "[", name, "]");
    line(out, "user = ", user);
    // The user's name is written as the group too, so a group of that same name has to exist or
    // php-fpm will not start the pool.
    line(out, "group = ", user);
    line(out);
    line(out, "listen = ", listen);
    line(out, "listen.owner = ", listen_owner);
    line(out, "listen.group = ", listen_owner);
    // 0660 lets only the socket's owner and group connect, so the web server must run as
    // listen_owner or belong to that group.
    line(out, "listen.mode = 0660");
    line(out);
    line(out, "pm = dynamic");
    // php-fpm checks these four against each other: min_spare <= start <= max_spare <=
    // max_children, for example 2, 3, 5 and 10. The zero defaults in Pool do not pass, so the
    // caller has to fill them in.
    line(out, "pm.max_children = ", std::to_string(max_children));
    line(out, "pm.start_servers = ", std::to_string(start_servers));
    line(out, "pm.min_spare_servers = ", std::to_string(min_spare_servers));
    line(out, "pm.max_spare_servers = ", std::to_string(max_spare_servers));
    line(out, "; The limit that actually reclaims a stuck worker. max_execution_time does not");
    line(out, "; count time spent in a blocking syscall, so a request waiting on a dead");
    line(out, "; database is not counted at all and holds its worker forever; php-fpm's own");
    line(out, "; timer does not care what the request is doing. Set here, where a customer");
    line(out, "; cannot reach it, and from the same budget max_execution_time is bounded by.");
    // A value of 30 is written as "30s". Zero would switch the limit off in php-fpm.
    line(out, "request_terminate_timeout = ", std::to_string(request_terminate_timeout), "s");
    line(out);
    line(out, "; The account can read its own home and nothing else. open_basedir is not a");
    line(out, "; security boundary on its own \u2014 the uid is \u2014 but it turns a mistake in one");
    line(out, "; site into an error instead of a read of a neighbour's file.");
    line(out, ";");
    line(out, "; /tmp is deliberately NOT granted. It is shared and world-readable, and PHP's");
    line(out, "; default session handler falls back to it when the packaged session directory");
    line(out, "; is not writable by the account \u2014 which it is not, being root-owned. That");
    line(out, "; fallback would put one customer's sess_* files where every other customer's");
    line(out, "; PHP could enumerate and read them, which is session-token theft across");
    line(out, "; tenants from inside the pool whose purpose is to prevent it. The two");
    line(out, "; directories below replace it; both are inside the home and are named anyway,");
    line(out, "; so this line reads as the complete list of what the pool may touch.");
    // PHP splits this value at colons, so none of the three paths may contain one.
    line(out, "php_admin_value[open_basedir] = ", home, ":", session_dir, ":", upload_dir);
    line(out, "; Sessions and in-flight uploads go to the account's own directories, owned by");
    line(out, "; the account and readable by nobody else. Set admin-side so a php_value cannot");
    line(out, "; move either of them back to a shared location.");
    line(out, "php_admin_value[session.save_path] = ", session_dir);
    line(out, "php_admin_value[upload_tmp_dir] = ", upload_dir);
    line(out, "; Defence in depth, NOT the boundary. The boundary is the uid: this pool runs");
    line(out, "; as the account, so everything below stays inside what that account could");
    line(out, "; already reach. What the list buys is that the easy escalations \u2014 a dropped");
    line(out, "; webshell, a vulnerable plugin's one-liner \u2014 fail instead of working.");
    line(out, ";");
    line(out, "; putenv, dl and pcntl_exec are on it because leaving them off makes the rest");
    line(out, "; decorative: putenv(\"LD_PRELOAD=/home/acme/x.so\") followed by any function");
    line(out, "; that spawns a process is the published bypass of exactly this kind of list.");
    line(out, "; mail is deliberately LEFT ENABLED \u2014 it spawns sendmail, but disabling it");
    line(out, "; breaks ordinary sites and the panel offers no SMTP alternative yet.");
    // The two literals join into one value, so the comma after popen must stay: without it PHP
    // would read the single name "popenputenv" and disable neither function.
    line(out,
         "php_admin_value[disable_functions] = exec,passthru,shell_exec,system,proc_open,popen,"
         "putenv,pcntl_exec,pcntl_fork,dl,proc_nice,proc_terminate");
    line(out, "php_admin_flag[allow_url_fopen] = off");
    line(out, "; Set admin-side, not by the nginx try_files guard alone: with the PHP default");
    line(out, "; of cgi.fix_pathinfo=1, a request for /uploads/evil.jpg/x.php would still");
    line(out, "; reach php-fpm, which would walk back up the path looking for a file it can");
    line(out, "; execute and run the uploaded image as PHP. php_admin_value means the");
    line(out, "; whitelisted overrides below cannot turn this back on.");
    line(out, "php_admin_value[cgi.fix_pathinfo] = 0");
    // Written in the order given, each after a blank line, so {"memory_limit", "256M"} becomes
    // "php_value[memory_limit] = 256M". An empty list ends the file at the fix_pathinfo line.
    for (const PoolOverride& o : overrides) {
      line(out);
      line(out, "php_value[", o.name, "] = ", o.value);
    }
  });
}

}  // namespace qorin::templates::php_fpm
