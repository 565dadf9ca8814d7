// The nginx virtual-host templates. Sites are found again by their log paths
// and server_name line, and a suspended site by the marker line of its
// template, so every byte here is part of a file format.
#include <string>
#include <string_view>
#include <vector>

#include "templates/lines.hpp"
#include "templates/nginx/php_site.hpp"
#include "templates/nginx/proxy_site.hpp"
#include "templates/nginx/site_body.hpp"
#include "templates/nginx/ssl_block.hpp"
#include "templates/nginx/static_site.hpp"
#include "templates/nginx/suspended_site.hpp"

namespace qorin::templates::nginx {
namespace {

using detail::line;

void server_name(std::string& out, std::string_view domain,
                 const std::vector<std::string_view>& aliases) {
  out.append("    server_name ");
  out.append(domain);
  for (std::string_view alias : aliases) {
    out.push_back(' ');
    out.append(alias);
  }
  out.append(";\n");
  // Homes belong to the web server's group and nginx would follow an
  // account's links: without this line a link to a neighbour's
  // wp-config.php, or a document root swapped for a link into a neighbour's
  // site, would serve the neighbour's files. Every server block gets it.
  line(out, "    disable_symlinks if_not_owner;");
}

void logs(std::string& out, std::string_view access_log, std::string_view error_log) {
  line(out, "    access_log ", access_log, ";");
  line(out, "    error_log ", error_log, ";");
}

void deny_dot_files(std::string& out) {
  line(out, "    # Everything under a dot is denied, including .env, .git and the challenge");
  line(out, "    # directory's neighbours. The ACME location above is matched first by ^~.");
  line(out, "    location ~ /\\. {");
  line(out, "        deny all;");
  line(out, "    }");
}

void proxy_body(std::string& out, const SiteBody& b) {
  logs(out, b.access_log, b.error_log);
  line(out);
  line(out, "    location / {");
  line(out, "        proxy_pass http://", *b.proxy_upstream, ";");
  line(out, "        proxy_set_header Host $host;");
  line(out, "        proxy_set_header X-Real-IP $remote_addr;");
  line(out, "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  line(out, "        proxy_set_header X-Forwarded-Proto $scheme;");
  line(out, "    }");
}

void php_body(std::string& out, const SiteBody& b) {
  logs(out, b.access_log, b.error_log);
  line(out);
  line(out, "    root ", b.document_root, ";");
  out.append(kPhpIndexLine);
  out.append(php_body_limit_lines(b.php_body_limit));
  line(out);
  line(out, "    location / {");
  line(out, "        try_files $uri $uri/ /index.php?$query_string;");
  line(out, "    }");
  line(out);
  line(out, "    location ~ \\.php$ {");
  line(out, "        # Refuses PATH_INFO requests like /uploads/evil.jpg/x.php before");
  line(out, "        # fastcgi_pass is reached: with cgi.fix_pathinfo left at its PHP");
  line(out, "        # default, php-fpm would otherwise walk back up the path looking for");
  line(out, "        # something it can execute and run the uploaded file as PHP. The pool");
  line(out, "        # also sets cgi.fix_pathinfo=0 itself \u2014 this line and that setting are");
  line(out, "        # two independent stops on the same hole, not one relying on the other.");
  line(out, "        try_files $uri =404;");
  line(out, "        include fastcgi_params;");
  line(out, "        fastcgi_pass unix:", *b.php_socket, ";");
  line(out, "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;");
  line(out, "        fastcgi_hide_header X-Powered-By;");
  line(out, "    }");
  line(out);
  deny_dot_files(out);
}

}  // namespace

std::string php_body_limit_lines(std::uint64_t limit) {
  std::string out;
  line(out, "    # nginx stores a request's whole body before PHP reads any of it: no");
  line(out, "    # more of it than the pool's post_max_size lets PHP take.");
  line(out, kBodyLimitDirective, std::to_string(limit), ";");
  return out;
}

namespace {

void static_body(std::string& out, const SiteBody& b) {
  logs(out, b.access_log, b.error_log);
  line(out);
  line(out, "    root ", b.document_root, ";");
  line(out, "    index index.html index.htm;");
  line(out);
  line(out, "    location / {");
  line(out, "        try_files $uri $uri/ =404;");
  line(out, "    }");
  line(out);
  deny_dot_files(out);
}

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr std::string_view kSiteComment =
    "# Rendered by Qorin. Do not edit: this file is replaced whenever the site changes.";

struct SiteFields {
  std::string_view domain;
  const std::vector<std::string_view>& aliases;
  std::string_view document_root;
  std::string_view body;
  const std::optional<SslBlock>& ssl;
};

RenderResult<std::string> render_site(const SiteFields& site) {
  std::string tls;
  if (site.ssl) {
    auto block = site.ssl->render_into_server();
    if (!block) return core::Err{RenderError::nested(std::move(block).error())};
    tls = std::move(block).value();
  }
  return render_text([&](std::string& out) {
    line(out, kSiteComment);
    line(out, "server {");
    line(out, "    listen 80;");
    line(out, "    listen [::]:80;");
    server_name(out, site.domain, site.aliases);
    line(out);
    line(out, "    # The ACME challenge is served over plain HTTP before a certificate exists,");
    line(out, "    # so this location stays reachable even when everything else redirects.");
    line(out, "    location ^~ /.well-known/acme-challenge/ {");
    line(out, "        root ", site.document_root, ";");
    line(out, "        default_type \"text/plain\";");
    line(out, "    }");
    line(out);
    if (!site.ssl) {
      line(out, site.body);
      line(out, "}");
      return;
    }
    line(out, "    location / {");
    line(out, "        return 301 https://$host$request_uri;");
    line(out, "    }");
    line(out, "}");
    line(out, tls);
  });
}

}  // namespace

RenderResult<std::string> SiteBody::render_config() const {
  return render_text([&](std::string& out) {
    if (proxy_upstream) {
      proxy_body(out, *this);
    } else if (php_socket) {
      php_body(out, *this);
    } else {
      static_body(out, *this);
    }
    while (!out.empty() && is_trailing_space(out.back())) out.pop_back();
  });
}

RenderResult<std::string> SslBlock::render_into_server() const {
  return render_text([&](std::string& out) {
    line(out, "server {");
    line(out, "    listen 443 ssl;");
    line(out, "    listen [::]:443 ssl;");
    server_name(out, domain, aliases);
    line(out);
    line(out, "    ssl_certificate ", certificate_path, ";");
    line(out, "    ssl_certificate_key ", key_path, ";");
    line(out, "    ssl_protocols TLSv1.2 TLSv1.3;");
    line(out, "    ssl_prefer_server_ciphers off;");
    line(out);
    line(out, body);
    out.append("}");
  });
}

RenderResult<std::string> PhpSite::render_config() const {
  return render_site({domain, aliases, document_root, body, ssl});
}

RenderResult<std::string> ProxySite::render_config() const {
  return render_site({domain, aliases, document_root, body, ssl});
}

RenderResult<std::string> StaticSite::render_config() const {
  return render_site({domain, aliases, document_root, body, ssl});
}

bool is_suspended_rendering(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return false;
  const std::string_view second = text.substr(first + 1, kSuspendedMarker.size() + 1);
  if (second.size() == kSuspendedMarker.size() + 1 &&
      second.substr(0, kSuspendedMarker.size()) == kSuspendedMarker && second.back() == '\n') {
    return true;
  }
  // A file suspended before the marker was written has no marker line, but
  // its refusal line is just as fixed: no live template writes it, and no
  // name or path can hold its quotes. Without this, an upgrade would read
  // every such site as live and the next certificate renewal would serve it.
  return text.find(kSuspendedRefusalLine) != std::string_view::npos;
}

RenderResult<std::string> SuspendedSite::render_config() const {
  return render_text([&](std::string& out) {
    line(out, kSiteComment);
    line(out, kSuspendedMarker);
    line(out, "server {");
    line(out, "    listen 80;");
    line(out, "    listen [::]:80;");
    server_name(out, domain, aliases);
    line(out);
    logs(out, access_log, error_log);
    line(out);
    line(out, "    # Browsers take what a suspended site sends as the type it is sent as,");
    line(out, "    # never as one they guess from its bytes.");
    line(out, "    add_header X-Content-Type-Options \"nosniff\" always;");
    line(out);
    line(out, "    # A suspended account's certificate still renews on schedule (sites.proto:");
    line(out, "    # the vhost is kept on disable \"so SSL renewal and SEO are not disrupted\"),");
    line(out, "    # so the ACME HTTP-01 challenge must stay reachable even though everything");
    line(out, "    # else on the site answers with the fixed refusal below.");
    line(out, "    location ^~ /.well-known/acme-challenge/ {");
    line(out, "        root ", document_root, ";");
    line(out, "        default_type \"text/plain\";");
    line(out, "        # Only a token is served, always as plain text (no extension maps to");
    line(out, "        # another type) and never through a link: an account's page, script or");
    line(out, "        # link to its root put here would publish the site while it is suspended.");
    line(out, "        types { }");
    line(out, "        disable_symlinks on;");
    line(out, "        location ~ \"^/\\.well-known/acme-challenge/[A-Za-z0-9_-]+$\" {");
    line(out, "        }");
    line(out, kSuspendedRefusalLine.substr(1, kSuspendedRefusalLine.size() - 2));
    line(out, "    }");
    line(out);
    line(out, "    # A suspended account keeps its vhost \u2014 so the domain still resolves to a");
    line(out, "    # clear answer instead of a connection refusal \u2014 but serves nothing of the");
    line(out, "    # account's own.");
    line(out, "    location / {");
    line(out, "        # The refusal is text whatever the path names (/photo.jpg too), not");
    line(out, "        # the http level's application/octet-stream, which browsers download.");
    line(out, "        default_type \"text/plain\";");
    line(out, "        types { }");
    line(out, kSuspendedRefusalLine.substr(1, kSuspendedRefusalLine.size() - 2));
    line(out, "    }");
    line(out, "}");
  });
}

}  // namespace qorin::templates::nginx
