/*
 * Serves a browsable description of the API under /swagger: the Swagger UI page, its scripts,
 * styles and icons, and two API documents. One handler takes the rest of the path, compares it
 * with the fixed names in turn, then with a table of linked-in assets, and otherwise answers 404.
 * The page, the table and the handler depend on each other's names, so renaming an entry means
 * changing it in each place that uses it. The data defined here is constant, so requests share it
 * without locking.
 */
#include "app/api_doc.hpp"

#include <array>

#include "app/openapi.hpp"
#include "http/router.hpp"

// Assets linked into the binary by the build (.incbin), in this order.
extern "C" {
// Declared as arrays of unknown size because the symbol itself marks the position of the bytes;
// declared as a pointer, the first bytes of the asset would be read as an address. The C linkage
// keeps the names unmangled so that they match the labels the build emits.
extern const char tw_asset_0_begin[], tw_asset_0_end[];
extern const char tw_asset_1_begin[], tw_asset_1_end[];
extern const char tw_asset_2_begin[], tw_asset_2_end[];
extern const char tw_asset_3_begin[], tw_asset_3_end[];
// The number is the only tie between a symbol and its content. A change to the order in the build
// needs the same change in kAssets, or a path would answer with another asset's bytes under the
// wrong content type.
extern const char tw_asset_4_begin[], tw_asset_4_end[];
}

namespace tw::app {
namespace {

// The Swagger 2.0 document, which covers two routes only; the page offers it second, after the
// OpenAPI 3.1 one. Paths are relative to basePath, so the VIN route is /v1/vin/decode/{vin} in
// full. Each $ref has to match a key under definitions. The text is sent as it stands and not
// parsed here, so a syntax mistake would show only in the client that reads it. The raw string
// ends at the first )JSON" sequence, which the text must therefore not contain.
constexpr std::string_view kDoc = R"JSON({
    "schemes": [
        "http"
    ],
    "swagger": "2.0",
    "info": {
        "description": "Backend for Tarnwick project with VIN decoding.",
        "title": "TW Backend API",
        "contact": {},
        "version": "1.0"
    },
    "host": "localhost:8000",
    "basePath": "/v1",
    "paths": {
        "/runlists/upload": {
            "post": {
                "description": "Imports an auction run list from a CSV file through a stored import flow.",
                "consumes": [
                    "multipart/form-data"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "runlists"
                ],
                "summary": "Upload a run list CSV",
                "parameters": [
                    {
                        "type": "file",
                        "description": "CSV file",
                        "name": "file",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "Import flow id",
                        "name": "import_flow_id",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "Auction id",
                        "name": "auction_id",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "Run list name",
                        "name": "name",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "Auction date",
                        "name": "date",
                        "in": "formData"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/models.Runlist"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "type": "object",
                            "additionalProperties": {
                                "type": "string"
                            }
                        }
                    }
                }
            }
        },
        "/vin/decode/{vin}": {
            "get": {
                "description": "Decodes a Vehicle Identification Number against the local vPIC database.",
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "vin"
                ],
                "summary": "Decode a VIN",
                "parameters": [
                    {
                        "type": "string",
                        "description": "VIN",
                        "name": "vin",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "integer",
                        "description": "Model year",
                        "name": "year",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/models.VinDecodeResponse"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "type": "object",
                            "additionalProperties": {
                                "type": "string"
                            }
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "models.Runlist": {
            "type": "object",
            "properties": {
                "auction_date": {
                    "type": "string"
                },
                "auction_id": {
                    "type": "string"
                },
                "name": {
                    "type": "string"
                },
                "runlist_id": {
                    "type": "string"
                },
                "status": {
                    "type": "string"
                }
            }
        },
        "models.VinDecodeResponse": {
            "type": "object",
            "properties": {
                "attributes": {
                    "type": "object",
                    "additionalProperties": true
                },
                "make": {
                    "type": "string"
                },
                "manufacturer": {
                    "type": "string"
                },
                "model": {
                    "type": "string"
                },
                "vin": {
                    "type": "string"
                },
                "year": {
                    "type": "integer"
                }
            }
        }
    }
})JSON";

constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>html{box-sizing:border-box;overflow-y:scroll}*,*:before,*:after{box-sizing:inherit}body{margin:0;background:#fafafa}</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    urls: [
      {url: "openapi.json", name: "TW Backend API (every route, OpenAPI 3.1)"},
      {url: "doc.json", name: "doc.json (OpenAPI 2.0)"}
    ],
    "urls.primaryName": "TW Backend API (every route, OpenAPI 3.1)",
    dom_id: "#swagger-ui",
    deepLinking: true,
    persistAuthorization: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)HTML";

// Refers to bytes linked into the binary and owns nothing, so copying an entry copies no content.
struct Asset {
  // Starts with a slash, because it is compared with the whole path parameter.
  std::string_view name;
  std::string_view type;
  const char* begin;
  // One past the last byte, so the length is end minus begin. The content has no terminator to
  // rely on, and images can hold zero bytes.
  const char* end;
};

// Pairs each path with its content type and symbols by number; entry 0 is the style sheet, entries
// 3 and 4 are the icons. The array size is fixed at five, so a further asset needs that number
// raised as well.
const std::array<Asset, 5> kAssets{{
    {"/swagger-ui.css", "text/css; charset=utf-8", tw_asset_0_begin, tw_asset_0_end},
    {"/swagger-ui-bundle.js", "application/javascript", tw_asset_1_begin, tw_asset_1_end},
    {"/swagger-ui-standalone-preset.js", "application/javascript", tw_asset_2_begin, tw_asset_2_end},
    {"/favicon-32x32.png", "image/png", tw_asset_3_begin, tw_asset_3_end},
    {"/favicon-16x16.png", "image/png", tw_asset_4_begin, tw_asset_4_end},
}};

}  // namespace

// The view points at static storage and stays valid for the life of the process.
std::string_view ApiDocument() { return kDoc; }

// Each branch sends one answer and returns at once; without the co_return, control would run on to
// the 404 at the end and send a second one. Names are compared exactly, including letter case.
Task<void> ServeApiBrowser(http::Context& ctx) {
  std::string_view any = ctx.Param("any");
  // The bare directory is redirected rather than answered with the page, so that the page's
  // relative links resolve below /swagger/ even when the request came without the final slash.
  if (any == "/" || any.empty()) {
    // An absolute path, so the route has to be mounted at /swagger for the redirect to come back
    // to this handler.
    ctx.SetHeader("Location", "/swagger/index.html");
    // A 301 is permanent and browsers may cache it, so a later change of the target may not reach
    // clients that have seen this one.
    co_await ctx.Send(301, "", "");
    co_return;
  }
  if (any == "/doc.json") {
    co_await ctx.Send(200, "application/json; charset=utf-8", std::string(kDoc));
    co_return;
  }
  if (any == "/openapi.json") {
    // The document the page opens first; its text comes from the OpenAPI module, not from kDoc.
    co_await ctx.Send(200, "application/json; charset=utf-8", std::string(OpenApiDocument()));
    co_return;
  }
  if (any == "/index.html") {
    co_await ctx.Send(200, "text/html; charset=utf-8", std::string(kIndex));
    co_return;
  }
  // The path is only compared with the table and never turned into a file name, so a path that
  // equals no entry falls through to the 404.
  for (const auto& a : kAssets) {
    if (any == a.name) {
      // Built from both pointers so that zero bytes inside an image are kept; from begin alone the
      // string would stop at the first one.
      co_await ctx.Send(200, std::string(a.type), std::string(a.begin, a.end));
      co_return;
    }
  }
  // Takes its text from the router's own constant, so an unknown name here reads like any unknown
  // route.
  co_await ctx.Send(404, "text/plain", std::string(http::kNotFoundBody));
}

}  // namespace tw::app
